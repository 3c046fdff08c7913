/*
 * Pins the main window's control table and the pure rules beside it for focus, centring and button
 * drawing, without opening a window. The table is compared row by row with a literal copy, so a
 * deliberate layout change has to be made in both.
 */
#include "ui/window_def.h"

#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <string_view>

namespace tolvane {
namespace {

TEST(WindowDef, EveryControlInCreationOrderWithItsPlaceSizeAndLook) {
  struct Row {
    const char* name;
    ControlType type;
    int left, top, width, height;
    bool shown, takesFocus, multiLine;
    std::string_view text;
  };
  using T = ControlType;
  // Row order is creation order. Texts are raw GB18030 bytes, written as escapes so the source
  // encoding cannot alter them.
  const Row want[] = {
      {"时钟1", T::kTimer, 184, 72, 26, 26, false, false, false, ""},
      {"透明标签1", T::kTransLabel, 48, 147, 136, 29, true, false, false, "by\xA3\xBAMerrow"},
      {"超级按钮1", T::kSuperBtn, 68, 56, 80, 40, true, true, false,
       "\xBB\xF1\xC8\xA1\xB5\xD8\xD6\xB7"},
      {"编辑框3", T::kEditBox, 296, 72, 208, 240, true, false, true, ""},
      {"编辑框2", T::kEditBox, 14, 109, 192, 32, true, true, false, ""},
      {"编辑框1", T::kEditBox, 17, 13, 192, 32, true, true, false, ""},
      {"超文本浏览框1", T::kHtmlViewer, 488, 40, 272, 344, true, false, false, ""},
  };
  const auto& controls = MainWindowControls();
  // Must stop the test on a mismatch, since the loop indexes want by the table's size.
  ASSERT_EQ(controls.size(), std::size(want));
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const ControlDef& c = controls[i];
    const Row& w = want[i];
    EXPECT_EQ(c.name, w.name) << i;
    EXPECT_EQ(c.type, w.type) << w.name;
    EXPECT_EQ((std::array{c.left, c.top, c.width, c.height}),
              (std::array{w.left, w.top, w.width, w.height}))
        << w.name;
    EXPECT_EQ((std::array{c.shown, c.takesFocus, c.multiLine}),
              (std::array{w.shown, w.takesFocus, w.multiLine}))
        << w.name;
    EXPECT_EQ(c.initialText, w.text) << w.name;
    // Compares addresses: lookup by id must return the table's own entry, so a duplicate id fails
    // here.
    EXPECT_EQ(&Control(c.id), &c) << w.name;
  }
}

TEST(WindowDef, VisibleControlsFitAndHiddenOnesLieBeyondTheRightEdge) {
  for (const ControlDef& c : MainWindowControls()) {
    if (c.type == ControlType::kTimer)
      continue;
    // Listed by id because both have shown set to true; only their position hides them.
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
  // Runs against creation order: 编辑框1 is created after 编辑框2, and the button before both.
  EXPECT_EQ(FocusOrder(),
            (std::array{ControlId::k编辑框1, ControlId::k编辑框2, ControlId::k超级按钮1}));
}

TEST(WindowDef, CentredByIntegerRule) {
  // The results fit (screen - 225) / 2 across and (screen - 218) / 2 down: 1695 / 2 gives 847, and
  // -25 / 2 gives -12 where flooring would give -13.
  EXPECT_EQ(CentredWindowOrigin(1920, 1080), (Point{847, 431}));
  EXPECT_EQ(CentredWindowOrigin(1025, 769), (Point{400, 275}));
  EXPECT_EQ(CentredWindowOrigin(200, 200), (Point{-12, -9}));  // truncates toward zero
}

TEST(WindowDef, ButtonLooks) {
  // All channels rise by one amount, at most 32, limited by the brightest: 250 leaves room for 5,
  // so 100 becomes 105.
  EXPECT_EQ(LightenFace({240, 240, 240}), (Rgb{255, 255, 255}));
  EXPECT_EQ(LightenFace({100, 200, 250}), (Rgb{105, 205, 255}));
  EXPECT_EQ(LightenFace({0, 0, 0}), (Rgb{32, 32, 32}));
  // Pressed outranks hover, which outranks focus.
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
