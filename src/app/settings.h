// The resolver prefix settings: built-in defaults, then a settings file, then the environment.
#pragma once

#include <optional>

#include "resolve/handlers.h"
#include "runtime/byte_text.h"

namespace tolvane {

/// The built-in settings. They decipher to the address of the bundled resolver service,
/// http://127.0.0.1:8720/resolve?url=.
ResolverSettings DefaultResolverSettings();

/// Values one source of settings gives; an absent value leaves the one below it in force.
struct SettingsLayer {
  std::optional<ByteText> cipher;
  std::optional<ByteText> key;
};

/// The settings file's name, section and keys: tolvane.ini, [resolver], cipher= and key=.
inline constexpr const char* kSettingsFileName = "tolvane.ini";
inline constexpr const char* kSettingsSection = "resolver";
inline constexpr const char* kSettingsCipherKey = "cipher";
inline constexpr const char* kSettingsKeyKey = "key";

/// The environment variables that win over the file.
inline constexpr const char* kEnvCipher = "TOLVANE_RESOLVER_CIPHER";
inline constexpr const char* kEnvKey = "TOLVANE_RESOLVER_KEY";

/// `base` with the values `layer` gives put in their place.
ResolverSettings ApplySettingsLayer(ResolverSettings base, const SettingsLayer& layer);

}  // namespace tolvane
