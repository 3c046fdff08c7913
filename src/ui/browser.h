// The address rule of the browser control, over a backend's HtmlViewer.
#pragma once

#include <string>

#include "runtime/byte_text.h"
#include "ui/controls.h"

namespace tolvane {

class BrowserAddress {
 public:
  explicit BrowserAddress(HtmlViewer& viewer) : viewer_(viewer) {}

  /// Writes the address: the browser is sent to the same request bytes the page fetch asks
  /// for (EncodeRequestTarget, runtime/request_target.h), the fragment kept, and to
  /// "about:blank" for an empty address.
  void SetAddress(const ByteText& address);

  /// Nothing of the loaded page will be read any more: the backend may end it.
  void PageNoLongerNeeded() { viewer_.PageNoLongerNeeded(); }

  /// The bytes SetAddress hands the backend for `address`.
  static std::string NavigationBytes(const ByteText& address);

 private:
  HtmlViewer& viewer_;
};

}  // namespace tolvane
