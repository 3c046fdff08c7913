#include "app/settings.h"

#include <utility>

namespace tolvane {

ResolverSettings DefaultResolverSettings() {
  // The prefix of the bundled resolver, enciphered with the default key; `tolvane-cipher`
  // makes the pair for any other resolver.
  return {ByteText("14,79,EC,8F,9A,1E,F3,8B,E4,15,18,27,52,50,C6,2C,84,13,CA,D8,D6,8B,A7,98,93,CE,"
                  "AE,73,AE,0B,A1,10,CD,E0,"),
          ByteText("Tv3kQ9zM")};
}

ResolverSettings ApplySettingsLayer(ResolverSettings base, const SettingsLayer& layer) {
  if (layer.cipher) {
    base.ResolverCipherText = *layer.cipher;
  }
  if (layer.key) {
    base.ResolverKey = *layer.key;
  }
  return base;
}

}  // namespace tolvane
