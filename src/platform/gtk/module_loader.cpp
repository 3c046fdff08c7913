/*
 * Looks for a shared module in a fixed order of directories and returns the address of one symbol
 * from the first that loads and has it, or null.
 */
#include "module_loader.h"

#include <dlfcn.h>
#include <glib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tolvane::gtk {

std::string ExecutableDir() {
  gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (exe == nullptr) {
    return {};
  }
  gchar* dir = g_path_get_dirname(exe);
  std::string result(dir);
  g_free(dir);
  g_free(exe);
  return result;
}

void* OpenModuleEntry(const char* fileName, const char* entry) {
  std::vector<std::string> candidates;
  const std::string dir = ExecutableDir();
  if (!dir.empty()) {
    candidates.push_back(dir + "/" + fileName);
    candidates.push_back(dir + "/" + TOLVANE_MODULE_RELDIR + "/" + fileName);
  }
  candidates.push_back(std::string(TOLVANE_MODULE_DIR) + "/" + fileName);
  for (const std::string& path : candidates) {
    // Absent candidates are passed over silently; only a module that exists but does not load
    // prints its own message.
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
      continue;
    }
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      std::fprintf(stderr, "tolvane: %s\n", dlerror());
      continue;
    }
    if (void* symbol = dlsym(module, entry)) {
      // The module handle is not closed, so the returned address stays valid until the process
      // ends.
      return symbol;
    }
    std::fprintf(stderr, "tolvane: %s has no %s\n", path.c_str(), entry);
  }
  std::fprintf(stderr, "tolvane: module %s not found\n", fileName);
  return nullptr;
}

}  // namespace tolvane::gtk
