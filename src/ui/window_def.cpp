/*
 * Holds the window's fixed layout and the pure calculations for placing it and drawing its button.
 * One constant table feeds the control list, the lookup by id and the focus order, so a changed
 * row reaches all three. For the button, the input flags are first reduced to one state, which
 * then selects the look.
 */
#include "ui/window_def.h"

#include <algorithm>

namespace tolvane {
namespace {

// The program's own texts are GB18030 bytes, spelled as escapes so the sources stay UTF-8.
// A test converts each one's UTF-8 form and compares.
constexpr std::string_view kByMerrow = "by\xA3\xBAMerrow";            // by：Merrow
constexpr std::string_view kGetAddress = "\xBB\xF1\xC8\xA1\xB5\xD8\xD6\xB7";  // 获取地址

using Id = ControlId;
using Type = ControlType;

// Row order matters: it is the creation order, and the focus order is this table read backwards.
const std::array<ControlDef, 7> kControls = {{
    {Id::k时钟1, "时钟1", Type::kTimer, 184, 72, 26, 26, false, false, false, ""},
    {Id::k透明标签1, "透明标签1", Type::kTransLabel, 48, 147, 136, 29, true, false, false,
     kByMerrow},
    {Id::k超级按钮1, "超级按钮1", Type::kSuperBtn, 68, 56, 80, 40, true, true, false, kGetAddress},
    {Id::k编辑框3, "编辑框3", Type::kEditBox, 296, 72, 208, 240, true, false, true, ""},
    {Id::k编辑框2, "编辑框2", Type::kEditBox, 14, 109, 192, 32, true, true, false, ""},
    {Id::k编辑框1, "编辑框1", Type::kEditBox, 17, 13, 192, 32, true, true, false, ""},
    {Id::k超文本浏览框1, "超文本浏览框1", Type::kHtmlViewer, 488, 40, 272, 344, true, false, false,
     ""},
}};

std::array<ControlId, 3> MakeFocusOrder() {
  std::array<ControlId, 3> order{};
  std::size_t n = 0;
  for (auto it = kControls.rbegin(); it != kControls.rend(); ++it) {
    if (it->takesFocus) {
      // Yields 编辑框1, 编辑框2, 超级按钮1. A fourth focusable row would make at() throw until the array
      // size grows too.
      order.at(n++) = it->id;
    }
  }
  return order;
}

}  // namespace

const ByteText& WindowCaption() {
  static const ByteText kCaption("Tolvane");
  return kCaption;
}

const std::array<ControlDef, 7>& MainWindowControls() { return kControls; }

const ControlDef& Control(ControlId id) {
  // The result is dereferenced unchecked, which relies on every ControlId having a row.
  return *std::find_if(kControls.begin(), kControls.end(),
                       [id](const ControlDef& def) { return def.id == id; });
}

const std::array<ControlId, 3>& FocusOrder() {
  static const std::array<ControlId, 3> kOrder = MakeFocusOrder();
  return kOrder;
}

Point CentredWindowOrigin(int screenWidth, int screenHeight) {
  // A 1024 by 768 screen gives (399, 275); a screen smaller than the window gives negative
  // coordinates.
  return {(screenWidth - kWindowWidth) / 2, (screenHeight - kWindowHeight) / 2};
}

ButtonState ButtonStateOf(bool pressed, bool hover, bool focused) {
  if (pressed) {
    return ButtonState::kPressed;
  }
  if (hover) {
    return ButtonState::kHover;
  }
  return focused ? ButtonState::kFocused : ButtonState::kNormal;
}

ButtonLook LookOf(ButtonState state) {
  switch (state) {
    case ButtonState::kHover:
      return {true, ButtonLook::Edge::kRaised, 0};
    case ButtonState::kPressed:
      return {true, ButtonLook::Edge::kSunken, 1};
    case ButtonState::kNormal:
    // Focus alone changes nothing in this look.
    case ButtonState::kFocused:
      break;
  }
  return {false, ButtonLook::Edge::kNone, 0};
}

Rgb LightenFace(Rgb face) {
  // The smallest headroom limits all channels, so none wraps and their differences stay: (240,
  // 200, 100) has d = 15 and becomes (255, 215, 115).
  const int d = std::min({32, 255 - face.r, 255 - face.g, 255 - face.b});
  return {static_cast<std::uint8_t>(face.r + d), static_cast<std::uint8_t>(face.g + d),
          static_cast<std::uint8_t>(face.b + d)};
}

}  // namespace tolvane
