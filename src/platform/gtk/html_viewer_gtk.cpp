/*
 * Puts an empty box in the window and brings the browser engine into it only when an address is
 * first set. SetAddress goes through EnsureEngine, which searches for the module once, keeps its
 * function table and creates the view inside the box. Later addresses reuse that view. Without a
 * usable module the box stays empty and SetAddress does nothing more.
 */
#include "html_viewer_gtk.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/request_target.h"

namespace tolvane::gtk {
namespace {

constexpr const char* kModuleName = "libtolvane-webkit.so";

std::string ExecutableDir() {
  gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  // An empty result drops the path beside the executable from the search.
  if (exe == nullptr) {
    return {};
  }
  gchar* dir = g_path_get_dirname(exe);
  std::string result(dir);
  g_free(dir);
  g_free(exe);
  return result;
}

// Beside the executable first (the build tree), then where `cmake --install` puts it.
const TolvaneWebKitApi* OpenModule() {
  std::vector<std::string> candidates;
  const std::string dir = ExecutableDir();
  if (!dir.empty()) {
    candidates.push_back(dir + "/" + kModuleName);
  }
  candidates.push_back(std::string(TOLVANE_WEBKIT_MODULE_DIR) + "/" + kModuleName);
  for (const std::string& path : candidates) {
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
      continue;
    }
    // Never closed: a GObject type system cannot unload the engine's types.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW binds functions at load, so an unresolved one fails here and the next candidate
    // gets its turn.
    if (module == nullptr) {
      std::fprintf(stderr, "tolvane: %s\n", dlerror());
      continue;
    }
    auto entry = reinterpret_cast<TolvaneWebKitApiFn>(dlsym(module, "tolvane_webkit_api"));
    const TolvaneWebKitApi* api = entry != nullptr ? entry() : nullptr;
    // The version is compared before any function of the table is used; on a mismatch the search
    // goes on.
    if (api != nullptr && api->version == TOLVANE_WEBKIT_API_VERSION) {
      return api;
    }
    std::fprintf(stderr, "tolvane: %s is not the browser module of this version\n", path.c_str());
  }
  std::fprintf(stderr, "tolvane: the browser module %s was not found; pages are fetched only\n",
               kModuleName);
  return nullptr;
}

}  // namespace

LazyHtmlViewer::LazyHtmlViewer(const ControlDef& def, const WindowLife& life) : life_(life) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  box_ = ObjectRef<GtkWidget>(box);
  gtk_widget_set_size_request(box, def.width, def.height);
  gtk_widget_set_can_focus(box, FALSE);
  NameForAccessibility(box, def, ATK_ROLE_HTML_CONTAINER);
}

bool LazyHtmlViewer::EnsureEngine() {
  if (view_ != nullptr) {
    return true;
  }
  if (!triedModule_) {
    // Set before the search, so a failed one is not repeated at each address.
    triedModule_ = true;
    api_ = OpenModule();
  }
  if (api_ == nullptr) {
    return false;
  }
  view_ = api_->create_view(box_.get());
  return view_ != nullptr;
}

void LazyHtmlViewer::SetAddress(const ByteText& address) {
  life_.Check();
  if (!EnsureEngine()) {
    return;
  }
  const ByteText uri = EncodeRequestTarget(address);
  api_->load(view_, uri.Empty() ? "about:blank" : uri.CStr());
  loaded_ = true;
}

void LazyHtmlViewer::EndWebProcess() {
  // Clearing loaded_ makes a repeated call do nothing until SetAddress loads again.
  if (view_ != nullptr && loaded_ && !life_.closed) {
    api_->end_web_process(view_);
    loaded_ = false;
  }
}

}  // namespace tolvane::gtk
