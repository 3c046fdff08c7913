// The main window's definition: its caption and size and its seven controls with their kinds,
// places, sizes, texts and creation order. Both backends build the window from this table.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "runtime/byte_text.h"

namespace tolvane {

enum class ControlType {
  kTimer,       // 时钟
  kTransLabel,  // 透明标签
  kSuperBtn,    // 超级按钮
  kEditBox,     // 编辑框
  kHtmlViewer,  // 超文本浏览框
};

enum class ControlId { k时钟1, k透明标签1, k超级按钮1, k编辑框3, k编辑框2, k编辑框1, k超文本浏览框1 };

struct ControlDef {
  ControlId id;
  std::string_view name;  // UTF-8, for accessibility names and logs
  ControlType type;
  int left;  // relative to the client area
  int top;
  int width;
  int height;
  bool shown;       // has a visible form (all but the timer)
  bool takesFocus;  // in the keyboard focus order
  bool multiLine;   // edit boxes only
  std::string_view initialText;  // GB18030 bytes
};

struct Rgb {
  std::uint8_t r;
  std::uint8_t g;
  std::uint8_t b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Point {
  int x;
  int y;
  friend bool operator==(const Point&, const Point&) = default;
};

/// The window's caption, "Tolvane".
const ByteText& WindowCaption();

/// The window's outer size, frame and caption bar included.
inline constexpr int kWindowWidth = 225;
inline constexpr int kWindowHeight = 218;

/// Character height of the label's font, in pixels, without internal leading.
inline constexpr int kLabelCharHeight = 17;

/// The controls in creation order. The edit box 编辑框3 and the browser lie beyond the window's
/// right edge: they exist and receive text but are never seen, so they take no keyboard focus.
const std::array<ControlDef, 7>& MainWindowControls();
const ControlDef& Control(ControlId id);

/// The keyboard focus order: controls that take focus, the later created first (all share the
/// tab-order number 0). Tab moves forward and wraps; the first of them gets the first focus.
const std::array<ControlId, 3>& FocusOrder();

/// Top-left corner of the window centred on a screen of the given size, in integer arithmetic
/// truncating toward zero (the whole display, not its work area).
Point CentredWindowOrigin(int screenWidth, int screenHeight);

/// How the self-drawn button looks in each state.
enum class ButtonState { kNormal, kFocused, kHover, kPressed };

struct ButtonLook {
  bool lightFace;     // the face lightened by LightenFace, else the plain button face
  enum class Edge { kNone, kRaised, kSunken } edge;
  int captionOffset;  // pixels right and down the caption moves
};

/// Pressed takes precedence over mouse-over, mouse-over over focus.
ButtonState ButtonStateOf(bool pressed, bool hover, bool focused);
ButtonLook LookOf(ButtonState state);

/// The face lightened by d = min(32, 255 - r, 255 - g, 255 - b) on each channel.
Rgb LightenFace(Rgb face);

}  // namespace tolvane
