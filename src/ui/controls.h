// The property operations the program's logic performs on the main window's controls. Each
// backend implements them on its toolkit's widgets; every call happens on the UI thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/byte_text.h"

namespace tolvane {

/// 编辑框: the system's text box, one line or several.
class EditBox {
 public:
  virtual ~EditBox() = default;
  /// A copy of what the box holds now, typed text included, as GB18030 bytes.
  [[nodiscard]] virtual ByteText Content() const = 0;
  /// Replaces the whole content, byte for byte: no line-end conversion, no trimming. Whatever
  /// bytes are written read back unchanged, even bytes that are not valid GB18030.
  virtual void SetContent(const ByteText& text) = 0;
};

/// 透明标签: a caption drawn straight onto the window's background.
class TransLabel {
 public:
  virtual ~TransLabel() = default;
  /// Replaces the caption and repaints the label's rectangle at once, before returning, so the
  /// new caption is visible even while a handler waits and nothing of the old one remains.
  virtual void SetCaption(const ByteText& caption) = 0;
};

/// 时钟: a periodic timer without visible form. The period rules live in PeriodicTimer
/// (ui/timer.h); a backend implements only starting and stopping its ticks.
class TimerSource {
 public:
  virtual ~TimerSource() = default;
  /// Starts periodic ticks, the first one full `periodMs` from now. Ticks never queue up: when
  /// the UI thread was busy for several periods, one tick follows when it is free again.
  virtual void Start(std::int32_t periodMs) = 0;
  /// Stops the ticks; no tick is delivered after this returns.
  virtual void Stop() = 0;
};

/// 超文本浏览框: the embedded web browser. The address rules live in BrowserAddress
/// (ui/browser.h); a backend only navigates to ready bytes.
class HtmlViewer {
 public:
  virtual ~HtmlViewer() = default;
  /// Starts loading `address` and returns at once, reporting nothing. The address is printable
  /// ASCII, percent-encoded exactly as the page fetch sends it, never empty ("about:blank"
  /// stands for an empty one): the backend hands it to its engine as it is.
  virtual void Navigate(std::string_view address) = 0;
  /// No resolve command runs any more and nothing of the loaded page will be used: the backend
  /// may free what the page holds (the next Navigate loads anew). Does nothing by default.
  virtual void PageNoLongerNeeded() {}
};

}  // namespace tolvane
