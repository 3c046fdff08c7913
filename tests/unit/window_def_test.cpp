/*
 * Pins the main window's fixed layout and the rules computed from it: control order and placement,
 * keyboard focus, centring on the screen, and how the button looks in each state.
 */
#include "ui/window_def.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(WindowDef, ControlsInCreationOrder) {
  const auto& controls = MainWindowControls();
  const char* names[] = {"时钟1", "透明标签1", "超级按钮1", "编辑框3", "编辑框2", "编辑框1", "超文本浏览框1"};
  for (std::size_t i = 0; i < controls.size(); ++i) {
    EXPECT_EQ(controls[i].name, names[i]);
  }
  const ControlDef& button = Control(ControlId::k超级按钮1);
  EXPECT_EQ((std::array{button.left, button.top, button.width, button.height}),
            (std::array{68, 56, 80, 40}));
  EXPECT_FALSE(Control(ControlId::k时钟1).shown);
  EXPECT_TRUE(Control(ControlId::k编辑框3).multiLine);
  EXPECT_FALSE(Control(ControlId::k编辑框1).multiLine);
}

TEST(WindowDef, VisibleControlsFitAndHiddenOnesLieBeyondTheRightEdge) {
  for (const ControlDef& c : MainWindowControls()) {
    // The timer has no place in the window, so the bounds do not apply to it.
    if (c.type == ControlType::kTimer) continue;
    const bool hidden = c.id == ControlId::k编辑框3 || c.id == ControlId::k超文本浏览框1;
    if (hidden) {
      EXPECT_GE(c.left, kWindowWidth) << c.name;
    } else {
      EXPECT_LE(c.left + c.width, kWindowWidth) << c.name;
      EXPECT_LE(c.top + c.height, kWindowHeight) << c.name;
    }
  }
}

TEST(WindowDef, FocusStartsInTheInputFieldAndSkipsHiddenControls) {
  // Focus order is separate from creation order: 编辑框1 comes first here although it is created
  // after 编辑框2 and the button.
  EXPECT_EQ(FocusOrder(),
            (std::array{ControlId::k编辑框1, ControlId::k编辑框2, ControlId::k超级按钮1}));
}

TEST(WindowDef, CentredByIntegerRule) {
  // The results fit (screen - window) / 2 with a window of 225 by 218: 1920 - 225 = 1695 halves to
  // 847, while 200 - 225 = -25 gives -12, where rounding down would give -13.
  EXPECT_EQ(CentredWindowOrigin(1920, 1080), (Point{847, 431}));
  EXPECT_EQ(CentredWindowOrigin(1025, 769), (Point{400, 275}));
  EXPECT_EQ(CentredWindowOrigin(200, 200), (Point{-12, -9}));  // truncates toward zero
}

TEST(WindowDef, ButtonLooks) {
  // One step is added to all three channels, 32 at most and less when the brightest would pass
  // 255: 250 leaves room for 5, so 100 and 200 also gain only 5.
  EXPECT_EQ(LightenFace({240, 240, 240}), (Rgb{255, 255, 255}));
  EXPECT_EQ(LightenFace({100, 200, 250}), (Rgb{105, 205, 255}));
  EXPECT_EQ(LightenFace({0, 0, 0}), (Rgb{32, 32, 32}));
  // The arguments are pressed, hover and focused, and the earliest true one decides.
  EXPECT_EQ(ButtonStateOf(true, true, true), ButtonState::kPressed);
  EXPECT_EQ(ButtonStateOf(false, true, true), ButtonState::kHover);
  EXPECT_EQ(ButtonStateOf(false, false, true), ButtonState::kFocused);
  EXPECT_EQ(ButtonStateOf(false, false, false), ButtonState::kNormal);
  EXPECT_EQ(LookOf(ButtonState::kPressed).edge, ButtonLook::Edge::kSunken);
  EXPECT_EQ(LookOf(ButtonState::kPressed).captionOffset, 1);
  EXPECT_EQ(LookOf(ButtonState::kHover).edge, ButtonLook::Edge::kRaised);
  EXPECT_TRUE(LookOf(ButtonState::kHover).lightFace);
  EXPECT_FALSE(LookOf(ButtonState::kFocused).lightFace);
  EXPECT_EQ(LookOf(ButtonState::kFocused).edge, ButtonLook::Edge::kNone);
}

}  // namespace
}  // namespace tolvane
