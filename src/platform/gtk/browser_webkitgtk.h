// 超文本浏览框 on WebKitGTK, loaded on demand from libtolvane-webkit.so.
#pragma once

#include <gtk/gtk.h>

#include <string_view>

#include "gobject_ref.h"
#include "ui/controls.h"
#include "ui/window_def.h"
#include "webkit_module.h"
#include "widget_gtk.h"

namespace tolvane::gtk {

/// Sets the browser engine's lean defaults in the environment (software rendering without
/// compositing or DMA-BUF, no JavaScript JIT), where the user has not set them. Must run first
/// thing in main: setenv is unsafe once other threads may read the environment, and the engine
/// reads these when it starts.
void PrepareBrowserEnvironment();

/// The control exists from the start as an empty box; the engine is opened with dlopen and
/// the web view created at the first address write. Until then nothing is loaded, and since
/// the control is never seen the user notices no difference.
class NativeBrowser final : public HtmlViewer {
 public:
  NativeBrowser(const ControlDef& def, const WindowLife& life);
  [[nodiscard]] GtkWidget* Widget() const { return box_.get(); }

  /// Starts loading the address. Without the module nothing is loaded.
  void Navigate(std::string_view address) override;

  /// Ends the web process; the engine's libraries stay loaded, and the next address write
  /// starts a new process.
  void PageNoLongerNeeded() override;

 private:
  bool EnsureEngine();

  const WindowLife& life_;
  ObjectRef<GtkWidget> box_;
  const TolvaneWebKitApi* api_ = nullptr;
  GtkWidget* view_ = nullptr;  // owned by box_
  bool triedModule_ = false;
  bool loaded_ = false;
};

}  // namespace tolvane::gtk
