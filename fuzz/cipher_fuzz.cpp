// Deciphering the encipherment gives back the text up to its first 0 byte, for any key; and
// HexDigitsValue and DecipherHexText take any bytes without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cipher/cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  const std::string key(reinterpret_cast<const char*>(data), split);
  const std::string plain(reinterpret_cast<const char*>(data) + split, size - split);
  const tolvane::ByteText keyText(key), plainText(plain);
  const tolvane::ByteText cipher = tolvane::EncipherToHexText(plainText, keyText);
  if (tolvane::DecipherHexText(cipher, keyText) != plainText) std::abort();
  (void)tolvane::DecipherHexText(tolvane::ByteText(plain), keyText);
  (void)tolvane::HexDigitsValue(tolvane::ByteText(plain));
  return 0;
}
