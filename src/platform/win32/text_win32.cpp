#include "platform/win32/text_win32.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace tolvane::win32 {
namespace {

struct FourByteRun {
  std::uint16_t linear;
  std::uint16_t unit;
  std::uint16_t length;
};

#include "gb18030_table.inc"

constexpr int kTrailCount = 0xFF - 0x40;  // trails 0x40..0xFE, 0x7F included as a hole
constexpr wchar_t kEscapeBase = 0xDC00;
constexpr std::uint32_t kSupplementaryLinear = 189000;  // linear index of 0x90308130

// Code unit -> GB18030 code: 0 unmapped, below 0x10000 a two-byte code (lead << 8 | trail),
// otherwise 0x10000 + the four-byte linear index. Built once from the forward tables.
const std::array<std::uint32_t, 0x10000>& ReverseTable() {
  static const std::unique_ptr<std::array<std::uint32_t, 0x10000>> table = [] {
    auto t = std::make_unique<std::array<std::uint32_t, 0x10000>>();
    t->fill(0);
    for (const FourByteRun& run : kFourByteRuns) {
      for (std::uint32_t i = 0; i < run.length; ++i) {
        (*t)[run.unit + i] = 0x10000U + run.linear + i;
      }
    }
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
  const auto* it = std::upper_bound(
      std::begin(kFourByteRuns), end, linear,
      [](std::uint32_t value, const FourByteRun& run) { return value < run.linear; });
  if (it == std::begin(kFourByteRuns)) {
    return 0;
  }
  --it;
  return linear < it->linear + std::uint32_t{it->length} ? it->unit + (linear - it->linear) : 0;
}

}  // namespace

std::wstring FromGb18030(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  for (std::size_t i = 0; i < n;) {
    const unsigned char b1 = at(i);
    if (b1 < 0x80) {
      out.push_back(static_cast<wchar_t>(b1));
      ++i;
      continue;
    }
    if (InRange(b1, 0x81, 0xFE) && i + 1 < n) {
      const unsigned char b2 = at(i + 1);
      if (InRange(b2, 0x40, 0xFE) && b2 != 0x7F) {
        const std::uint16_t unit = kTwoByte[(b1 - 0x81) * kTrailCount + (b2 - 0x40)];
        if (unit != 0) {
          out.push_back(static_cast<wchar_t>(unit));
          i += 2;
          continue;
        }
      } else if (InRange(b2, 0x30, 0x39) && i + 3 < n && InRange(at(i + 2), 0x81, 0xFE) &&
                 InRange(at(i + 3), 0x30, 0x39)) {
        const std::uint32_t linear =
            ((static_cast<std::uint32_t>(b1 - 0x81) * 10 + (b2 - 0x30)) * 126 +
             static_cast<std::uint32_t>(at(i + 2) - 0x81)) *
                10 +
            static_cast<std::uint32_t>(at(i + 3) - 0x30);
        const std::uint32_t cp = FourByteCodePoint(linear);
        if (cp >= 0x10000) {
          out.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
          out.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
          i += 4;
          continue;
        }
        if (cp != 0) {
          out.push_back(static_cast<wchar_t>(cp));
          i += 4;
          continue;
        }
      }
    }
    out.push_back(static_cast<wchar_t>(kEscapeBase + b1));
    ++i;
  }
  return out;
}

std::string ToGb18030(std::wstring_view text) {
  const auto& reverse = ReverseTable();
  std::string out;
  out.reserve(text.size() * 2);
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto unit = static_cast<std::uint32_t>(text[i]);
    if (unit < 0x80) {
      out.push_back(static_cast<char>(unit));
    } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < n &&
               static_cast<std::uint32_t>(text[i + 1]) >= 0xDC00 &&
               static_cast<std::uint32_t>(text[i + 1]) <= 0xDFFF) {
      const std::uint32_t cp =
          0x10000 + ((unit - 0xD800) << 10) + (static_cast<std::uint32_t>(text[i + 1]) - 0xDC00);
      AppendFourByte(out, cp - 0x10000 + kSupplementaryLinear);
      ++i;
    } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
      out.push_back(static_cast<char>(unit - kEscapeBase));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out.push_back('?');
    } else {
      const std::uint32_t code = reverse[unit];
      if (code >= 0x10000) {
        AppendFourByte(out, code - 0x10000);
      } else if (code != 0) {
        out.push_back(static_cast<char>(code >> 8));
        out.push_back(static_cast<char>(code & 0xFF));
      } else {
        out.push_back('?');
      }
    }
  }
  return out;
}

std::string ToCodePage(std::wstring_view text, unsigned codePage) {
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  const int needed =
      WideCharToMultiByte(codePage, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) {
    return {};
  }
  std::string out(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(codePage, 0, text.data(), size, out.data(), needed, nullptr, nullptr);
  return out;
}

bool HasByteEscapes(std::wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto unit = static_cast<std::uint32_t>(text[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      ++i;  // a pair from a four-byte code; its low half is no escape
    } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
      return true;
    }
  }
  return false;
}

}  // namespace tolvane::win32
