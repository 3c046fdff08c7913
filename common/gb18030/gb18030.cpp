/*
 * Converts between GB18030 bytes and code points by table and by arithmetic. Decode looks a
 * two-byte code up directly and turns a four-byte code into one linear index, which
 * FourByteCodePoint maps through a sorted list of runs or, above the Basic Multilingual Plane, by
 * an offset. Append goes the other way through ReverseTable, which is derived from the same
 * forward tables on first use, so both directions agree on what is mapped.
 */
#include "gb18030.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <memory>

namespace tolvane::gb18030 {
namespace {

// Maps `length` consecutive linear indexes from `linear` on to consecutive code units from `unit`
// on. The runs must be sorted by `linear`, as FourByteCodePoint searches them by halving.
struct FourByteRun {
  std::uint16_t linear;
  std::uint16_t unit;
  std::uint16_t length;
};

#include "gb18030_table.inc"

constexpr int kTrailCount = 0xFF - 0x40;  // trails 0x40..0xFE, 0x7F included as a hole
// Lead 0x90 is 15 above 0x81, and each lead covers 12600 codes: 15 * 12600 = 189000.
constexpr std::uint32_t kSupplementaryLinear = 189000;  // linear index of 0x90308130

// Code unit -> GB18030 code: 0 unmapped, below 0x10000 a two-byte code (lead << 8 | trail),
// otherwise 0x10000 + the four-byte linear index. Built once from the forward tables; a code
// unit with both forms gets the two-byte one.
const std::array<std::uint32_t, 0x10000>& ReverseTable() {
  static const std::unique_ptr<std::array<std::uint32_t, 0x10000>> table = [] {
    // On the heap, as the table takes 256 KiB.
    auto t = std::make_unique<std::array<std::uint32_t, 0x10000>>();
    t->fill(0);
    for (const FourByteRun& run : kFourByteRuns) {
      for (std::uint32_t i = 0; i < run.length; ++i) {
        (*t)[run.unit + i] = 0x10000U + run.linear + i;
      }
    }
    // Runs after the four-byte pass so that its entries overwrite those. Each lead has a row of
    // 191 trails: index 0 is 0x8140, index 191 is 0x8240.
    for (int i = 0; i < 126 * kTrailCount; ++i) {
      const std::uint16_t unit = kTwoByte[i];
      if (unit != 0) {
        (*t)[unit] =
            static_cast<std::uint32_t>(((0x81 + i / kTrailCount) << 8) | (0x40 + i % kTrailCount));
      }
    }
    return t;
  }();
  return *table;
}

bool InRange(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// Splits the index into digits of base 126, 10, 126 and 10, the reverse of the sum in Decode:
// 189000 gives 90 30 81 30.
void AppendFourByte(std::string& out, std::uint32_t linear) {
  out.push_back(static_cast<char>(0x81 + linear / 12600));
  out.push_back(static_cast<char>(0x30 + linear / 1260 % 10));
  out.push_back(static_cast<char>(0x81 + linear / 10 % 126));
  out.push_back(static_cast<char>(0x30 + linear % 10));
}

// The code point of the four-byte code at `linear`, or 0 when it has none.
std::uint32_t FourByteCodePoint(std::uint32_t linear) {
  if (linear >= kSupplementaryLinear) {
    const std::uint32_t cp = linear - kSupplementaryLinear + 0x10000;
    return cp <= 0x10FFFF ? cp : 0;
  }
  const auto* end = std::end(kFourByteRuns);
  // Finds the first run that starts after `linear`; only the one before it can contain the index.
  const auto* it = std::upper_bound(
      std::begin(kFourByteRuns), end, linear,
      [](std::uint32_t value, const FourByteRun& run) { return value < run.linear; });
  if (it == std::begin(kFourByteRuns)) {
    return 0;
  }
  --it;
  // An index past the end of that run lies in a gap between runs and has no character.
  return linear < it->linear + std::uint32_t{it->length} ? it->unit + (linear - it->linear) : 0;
}

}  // namespace

Character Decode(std::string_view bytes) {
  const std::size_t n = bytes.size();
  if (n == 0) {
    return {};
  }
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char b1 = at(0);
  if (b1 < 0x80) {
    return {b1, 1};
  }
  if (!InRange(b1, 0x81, 0xFE) || n < 2) {
    return {};
  }
  const unsigned char b2 = at(1);
  // The second byte tells the two forms apart: 0x40 and up is a two-byte code, 0x30 to 0x39 begins
  // a four-byte one.
  if (InRange(b2, 0x40, 0xFE) && b2 != 0x7F) {
    const std::uint16_t unit = kTwoByte[(b1 - 0x81) * kTrailCount + (b2 - 0x40)];
    return unit != 0 ? Character{unit, 2} : Character{};
  }
  if (InRange(b2, 0x30, 0x39) && n >= 4 && InRange(at(2), 0x81, 0xFE) &&
      InRange(at(3), 0x30, 0x39)) {
    const std::uint32_t linear = ((static_cast<std::uint32_t>(b1 - 0x81) * 10 + (b2 - 0x30)) * 126 +
                                  static_cast<std::uint32_t>(at(2) - 0x81)) *
                                     10 +
                                 static_cast<std::uint32_t>(at(3) - 0x30);
    const std::uint32_t cp = FourByteCodePoint(linear);
    // 0 can stand for "none" here because U+0000 is a single byte in GB18030.
    return cp != 0 ? Character{cp, 4} : Character{};
  }
  return {};
}

bool Append(char32_t codePoint, std::string& out) {
  const auto cp = static_cast<std::uint32_t>(codePoint);
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return true;
  }
  // Must come before the branch below, which would encode any larger value.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return false;
  }
  if (cp >= 0x10000) {
    AppendFourByte(out, cp - 0x10000 + kSupplementaryLinear);
    return true;
  }
  const std::uint32_t code = ReverseTable()[cp];
  // The offset keeps the cases apart: linear index 0 is stored as 0x10000, not as the 0 of an
  // unmapped unit, and two-byte codes end at 0xFEFE.
  if (code >= 0x10000) {
    AppendFourByte(out, code - 0x10000);
  } else if (code != 0) {
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xFF));
  } else {
    return false;
  }
  return true;
}

}  // namespace tolvane::gb18030
