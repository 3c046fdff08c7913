#include "cipher/cipher.h"

#include <array>
#include <string>
#include <utility>

namespace tolvane {
namespace {

// Tables indexed 1 to 256 as the routine is written; element 0 is unused.
using Table = std::array<std::uint32_t, 257>;

// The keystream generator, shared by both directions. Its indices carry their +1 into the next
// step: that is what makes it differ from RC4, and cipher texts in use depend on it.
class Keystream {
 public:
  explicit Keystream(const ByteText& key) {
    Table k{};
    const std::int32_t keyLength = TextLength(key);
    std::int32_t at = 1;
    for (std::size_t i = 1; i <= 256; ++i) {
      s_[i] = static_cast<std::uint32_t>(i - 1);
      if (at > keyLength) {
        at = 1;
      }
      // An empty key gives an empty TextMid, whose CharCode is 0.
      k[i] = static_cast<std::uint32_t>(CharCode(TextMid(key, at, 1))) & 0xFFu;
      ++at;
    }
    std::uint32_t j = 0;
    for (std::size_t i = 1; i <= 256; ++i) {
      j = ((j + s_[i] + k[i]) % 256) + 1;
      std::swap(s_[i], s_[j]);
    }
  }

  std::uint8_t Next() {
    i_ = ((i_ + 1) % 256) + 1;
    j_ = ((j_ + s_[i_]) % 256) + 1;
    std::swap(s_[i_], s_[j_]);
    const std::uint32_t t = ((s_[i_] + s_[j_]) % 256) + 1;
    return static_cast<std::uint8_t>(s_[t]);
  }

 private:
  Table s_{};
  std::uint32_t i_ = 0;
  std::uint32_t j_ = 0;
};

}  // namespace

std::int32_t HexDigitsValue(const ByteText& digits) {
  static const ByteText kDigits("0123456789ABCDEF");
  const ByteText upper = TextUpper(digits);
  std::int32_t value = 0;
  for (std::int32_t i = 1; i <= TextLength(digits); ++i) {
    const std::int32_t d = TextFind(kDigits, TextMid(upper, i, 1), CaseRule::kExact);
    value = TruncateToInt32(static_cast<double>(value) * 16.0 + static_cast<double>(d) - 1.0);
  }
  return value;
}

ByteText DecipherHexText(const ByteText& cipherText, const ByteText& key) {
  const ByteText digits = TextReplace(cipherText, ",");
  ByteBuffer cipherBytes;
  for (std::int32_t i = 1; i <= TextLength(digits); i += 2) {
    cipherBytes.Append(ToByte(HexDigitsValue(TextMid(digits, i, 2))));
  }
  Keystream stream(key);
  ByteBuffer out;
  for (const char c : cipherBytes.View()) {
    out.Append(static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) ^ stream.Next()));
  }
  return BytesToText(out);
}

ByteText EncipherToHexText(const ByteText& plain, const ByteText& key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  Keystream stream(key);
  std::string out;
  out.reserve(plain.Size() * 3);
  for (const char p : plain.View()) {
    const auto c = static_cast<std::uint8_t>(static_cast<std::uint8_t>(p) ^ stream.Next());
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
    out.push_back(',');
  }
  return ByteText(out);
}

}  // namespace tolvane
