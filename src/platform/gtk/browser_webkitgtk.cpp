/*
 * Creates a web view inside an empty box only when an address is first written. Navigate calls
 * EnsureEngine, which opens the module's function table once and then makes the view; later loads
 * reuse both. PageNoLongerNeeded ends the web process but keeps the view, so another Navigate can
 * load into it.
 */
#include "browser_webkitgtk.h"

#include <cstdio>
#include <string>

#include "module_loader.h"

namespace tolvane::gtk {
namespace {

const TolvaneWebKitApi* OpenEngine() {
  auto entry = reinterpret_cast<TolvaneWebKitApiFn>(
      OpenModuleEntry("libtolvane-webkit.so", "tolvane_webkit_api"));
  const TolvaneWebKitApi* api = entry != nullptr ? entry() : nullptr;
  // A table of another version may be laid out differently, so it counts as no engine.
  if (api == nullptr || api->version != TOLVANE_WEBKIT_API_VERSION) {
    std::fprintf(stderr, "tolvane: no browser engine; pages are fetched only\n");
    return nullptr;
  }
  return api;
}

}  // namespace

void PrepareBrowserEnvironment() {
  // A value the user set wins.
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // The resolver page runs no script worth compiling; the interpreter saves memory.
  g_setenv("JSC_useJIT", "0", FALSE);
}

NativeBrowser::NativeBrowser(const ControlDef& def, const WindowLife& life) : life_(life) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  box_ = ObjectRef<GtkWidget>(box);
  gtk_widget_set_size_request(box, def.width, def.height);
  gtk_widget_set_can_focus(box, FALSE);
  NameForAccessibility(box, def, ATK_ROLE_HTML_CONTAINER);
}

bool NativeBrowser::EnsureEngine() {
  if (view_ != nullptr) {
    return true;
  }
  // The flag is set before the attempt, so a missing module is looked for and reported once, not
  // at every address.
  if (!triedModule_) {
    triedModule_ = true;
    api_ = OpenEngine();
  }
  if (api_ == nullptr) {
    return false;
  }
  view_ = api_->create_view(box_.get());
  return view_ != nullptr;
}

void NativeBrowser::Navigate(std::string_view address) {
  life_.Check();
  if (!EnsureEngine()) {
    return;
  }
  api_->load(view_, std::string(address).c_str());
  loaded_ = true;
}

void NativeBrowser::PageNoLongerNeeded() {
  // A second call does nothing until another Navigate sets loaded_.
  if (view_ != nullptr && loaded_ && !life_.closed) {
    api_->end_web_process(view_);
    loaded_ = false;
  }
}

}  // namespace tolvane::gtk
