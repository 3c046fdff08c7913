/*
 * Builds the resolver settings by laying partial layers over the defaults. Each file or
 * environment reader fills a SettingsLayer whose cipher and key stay unset when the source lacks
 * them. LoadResolverSettings applies the layers in a fixed order, the environment last, and passes
 * each result on to the next step.
 */
#include "settings_gtk.h"

#include <glib.h>

#include <cstdio>
#include <memory>

#include "app/backend.h"
#include "module_loader.h"
#include "text_gtk.h"

namespace tolvane::gtk {
namespace {

struct KeyFileDeleter {
  void operator()(GKeyFile* file) const { g_key_file_unref(file); }
};

// Gives nullopt both for an absent key and for a bad value; only the bad value sets `failed`,
// which is never cleared here, so one flag can serve several calls.
std::optional<ByteText> Value(GKeyFile* file, const char* key, const std::string& path,
                              bool& failed) {
  GError* error = nullptr;
  gchar* value = g_key_file_get_string(file, kSettingsSection, key, &error);
  if (value == nullptr) {
    // An absent key or group is normal, since a file may set just one value or neither.
    if (error != nullptr && error->domain == G_KEY_FILE_ERROR &&
        error->code != G_KEY_FILE_ERROR_KEY_NOT_FOUND &&
        error->code != G_KEY_FILE_ERROR_GROUP_NOT_FOUND) {
      std::fprintf(stderr, "tolvane: %s: %s; using the built-in resolver settings\n", path.c_str(),
                   error->message);
      failed = true;
    }
    g_clear_error(&error);
    return std::nullopt;
  }
  ByteText bytes = FromUtf8(value);
  g_free(value);
  return bytes;
}

}  // namespace

SettingsLayer ReadSettingsFile(const std::string& path) {
  const std::unique_ptr<GKeyFile, KeyFileDeleter> file(g_key_file_new());
  GError* error = nullptr;
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, &error)) {
    const bool missing = error->domain == G_FILE_ERROR && error->code == G_FILE_ERROR_NOENT;
    if (!missing) {
      std::fprintf(stderr, "tolvane: %s: %s; using the built-in resolver settings\n", path.c_str(),
                   error->message);
    }
    g_error_free(error);
    return {};
  }
  bool failed = false;
  SettingsLayer layer;
  layer.cipher = Value(file.get(), kSettingsCipherKey, path, failed);
  layer.key = Value(file.get(), kSettingsKeyKey, path, failed);
  // One bad value discards the whole file: with a good cipher and an undecodable key, neither is
  // used, so the pair is never half applied.
  if (failed) {
    return {};
  }
  return layer;
}

SettingsLayer ReadSettingsEnvironment() {
  SettingsLayer layer;
  // Taken as UTF-8 where they are, else byte for byte, like tolvane-cipher's arguments.
  if (const gchar* cipher = g_getenv(kEnvCipher)) {
    layer.cipher = FromUtf8(cipher);
  }
  if (const gchar* key = g_getenv(kEnvKey)) {
    layer.key = FromUtf8(key);
  }
  return layer;
}

}  // namespace tolvane::gtk

namespace tolvane {

ResolverSettings LoadResolverSettings() {
  using gtk::ExecutableDir;
  using gtk::ReadSettingsEnvironment;
  using gtk::ReadSettingsFile;
  ResolverSettings settings = DefaultResolverSettings();
  const std::string besideExe = ExecutableDir();
  if (!besideExe.empty()) {
    settings = ApplySettingsLayer(settings, ReadSettingsFile(besideExe + "/" + kSettingsFileName));
  }
  const std::string user = std::string(g_get_user_config_dir()) + "/tolvane/" + kSettingsFileName;
  settings = ApplySettingsLayer(settings, ReadSettingsFile(user));
  return ApplySettingsLayer(settings, ReadSettingsEnvironment());
}

}  // namespace tolvane
