// tolvane::Iconv on Windows. iconv's names map to the system's code pages, converted with
// MultiByteToWideChar / WideCharToMultiByte through UTF-16; GB18030 comes from the shared tables
// (Wine has no code page 54936), UTF-8 and UTF-16 are read by hand so that a run and a single
// character agree on what is well formed, and ISO-2022-JP (code page 50220, missing in Wine and
// unable to report bad input anywhere) is read and written by hand over code page 932.
//
// Conversion goes by runs of about kRun bytes: a run that converts whole is taken as it is; a
// run that does not is taken again one character at a time, each byte that starts no
// convertible character handed to the caller. Every run is tried whole once at most, so a
// hostile text costs a constant factor, never a square.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "convert_iconv.h"
#include "gb18030.h"

namespace tolvane {
namespace {

constexpr std::size_t kRun = 8192;
constexpr unsigned kShiftJis = 932;
constexpr unsigned kEucJp = 20932;
constexpr unsigned char kEucJpThreeByte = 0x8F;  // EUC-JP's SS3, before a JIS X 0212 code

enum class Kind { kCodePage, kUtf8, kUtf16Le, kUtf16Be, kGb18030, kIso2022Jp };

struct Charset {
  std::string_view name;
  Kind kind;
  unsigned codePage;  // for kIso2022Jp the code page its two-byte set is converted through
};

constexpr std::array kCharsets{
    Charset{"UTF-8", Kind::kUtf8, CP_UTF8},
    Charset{"UTF8", Kind::kUtf8, CP_UTF8},
    Charset{"UTF-16LE", Kind::kUtf16Le, 1200},
    Charset{"UTF-16BE", Kind::kUtf16Be, 1201},
    // GBK and GB2312 text is GB18030 text; written, they take GB18030's codes too.
    Charset{"GB18030", Kind::kGb18030, 54936},
    Charset{"GBK", Kind::kGb18030, 54936},
    Charset{"GB2312", Kind::kGb18030, 54936},
    Charset{"CP936", Kind::kGb18030, 54936},
    Charset{"EUC-CN", Kind::kGb18030, 54936},
    Charset{"BIG5-HKSCS", Kind::kCodePage, 950},
    Charset{"BIG5", Kind::kCodePage, 950},
    Charset{"CP950", Kind::kCodePage, 950},
    Charset{"CP932", Kind::kCodePage, kShiftJis},
    Charset{"SHIFT_JIS", Kind::kCodePage, kShiftJis},
    Charset{"SJIS", Kind::kCodePage, kShiftJis},
    Charset{"WINDOWS-31J", Kind::kCodePage, kShiftJis},
    Charset{"EUC-JP", Kind::kCodePage, 20932},
    Charset{"ISO-2022-JP", Kind::kIso2022Jp, kShiftJis},
    Charset{"CP949", Kind::kCodePage, 949},
    Charset{"EUC-KR", Kind::kCodePage, 949},
    Charset{"UHC", Kind::kCodePage, 949},
    Charset{"WINDOWS-874", Kind::kCodePage, 874},
    Charset{"CP874", Kind::kCodePage, 874},
    Charset{"WINDOWS-1250", Kind::kCodePage, 1250},
    Charset{"WINDOWS-1251", Kind::kCodePage, 1251},
    Charset{"WINDOWS-1252", Kind::kCodePage, 1252},
    Charset{"WINDOWS-1253", Kind::kCodePage, 1253},
    Charset{"WINDOWS-1254", Kind::kCodePage, 1254},
    Charset{"WINDOWS-1255", Kind::kCodePage, 1255},
    Charset{"WINDOWS-1256", Kind::kCodePage, 1256},
    Charset{"WINDOWS-1257", Kind::kCodePage, 1257},
    Charset{"WINDOWS-1258", Kind::kCodePage, 1258},
    Charset{"CP1250", Kind::kCodePage, 1250},
    Charset{"CP1251", Kind::kCodePage, 1251},
    Charset{"CP1252", Kind::kCodePage, 1252},
    Charset{"CP1253", Kind::kCodePage, 1253},
    Charset{"CP1254", Kind::kCodePage, 1254},
    Charset{"CP1255", Kind::kCodePage, 1255},
    Charset{"CP1256", Kind::kCodePage, 1256},
    Charset{"CP1257", Kind::kCodePage, 1257},
    Charset{"CP1258", Kind::kCodePage, 1258},
    Charset{"ISO-8859-1", Kind::kCodePage, 28591},
    Charset{"ISO-8859-2", Kind::kCodePage, 28592},
    Charset{"ISO-8859-3", Kind::kCodePage, 28593},
    Charset{"ISO-8859-4", Kind::kCodePage, 28594},
    Charset{"ISO-8859-5", Kind::kCodePage, 28595},
    Charset{"ISO-8859-6", Kind::kCodePage, 28596},
    Charset{"ISO-8859-7", Kind::kCodePage, 28597},
    Charset{"ISO-8859-8", Kind::kCodePage, 28598},
    Charset{"ISO-8859-9", Kind::kCodePage, 28599},
    Charset{"ISO-8859-13", Kind::kCodePage, 28603},
    Charset{"ISO-8859-15", Kind::kCodePage, 28605},
    Charset{"KOI8-R", Kind::kCodePage, 20866},
    Charset{"KOI8-U", Kind::kCodePage, 21866},
    Charset{"CP866", Kind::kCodePage, 866},
    Charset{"IBM866", Kind::kCodePage, 866},
    Charset{"MACINTOSH", Kind::kCodePage, 10000},
    Charset{"MAC", Kind::kCodePage, 10000},
    Charset{"MACCYRILLIC", Kind::kCodePage, 10007},
    Charset{"X-MAC-CYRILLIC", Kind::kCodePage, 10007},
};

char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The charset of an iconv name, or none when it has no entry or the system lacks its code page.
const Charset* CharsetNamed(const char* name) {
  if (name == nullptr) {
    return nullptr;
  }
  const std::string_view wanted(name);
  for (const Charset& charset : kCharsets) {
    if (charset.name.size() != wanted.size()) {
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < wanted.size() && same; ++i) {
      same = UpperAscii(wanted[i]) == charset.name[i];
    }
    if (!same) {
      continue;
    }
    const bool bySystem = charset.kind == Kind::kCodePage || charset.kind == Kind::kIso2022Jp;
    return !bySystem || IsValidCodePage(charset.codePage) != 0 ? &charset : nullptr;
  }
  return nullptr;
}

using LeadBytes = std::array<bool, 256>;

LeadBytes LeadBytesOf(unsigned codePage) {
  LeadBytes lead{};
  for (unsigned b = 0x80; b < 0x100; ++b) {
    lead[b] = IsDBCSLeadByteEx(codePage, static_cast<BYTE>(b)) != 0;
  }
  return lead;
}

bool InRange(unsigned value, unsigned low, unsigned high) {
  return value >= low && value <= high;
}

void AppendCodePoint(char32_t codePoint, std::wstring& units) {
  const auto cp = static_cast<std::uint32_t>(codePoint);
  if (cp >= 0x10000) {
    units.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
    units.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
  } else {
    units.push_back(static_cast<wchar_t>(cp));
  }
}

// The well-formed UTF-8 character at the start of `bytes`: its length, or 0 for none (an
// overlong form, a surrogate, above U+10FFFF, or cut off by the end).
std::size_t DecodeUtf8(std::string_view bytes, std::wstring& units) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned c0 = at(0);
  if (c0 < 0x80) {
    units.push_back(static_cast<wchar_t>(c0));
    return 1;
  }
  std::size_t length = 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (InRange(c0, 0xC2, 0xDF)) {
    length = 2;
  } else if (InRange(c0, 0xE0, 0xEF)) {
    length = 3;
    low = c0 == 0xE0 ? 0xA0 : 0x80;
    high = c0 == 0xED ? 0x9F : 0xBF;
  } else if (InRange(c0, 0xF0, 0xF4)) {
    length = 4;
    low = c0 == 0xF0 ? 0x90 : 0x80;
    high = c0 == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (bytes.size() < length || !InRange(at(1), low, high)) {
    return 0;
  }
  std::uint32_t cp = c0 & (0x7FU >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if (!InRange(at(i), 0x80, 0xBF)) {
      return 0;
    }
    cp = (cp << 6) | (at(i) & 0x3FU);
  }
  AppendCodePoint(cp, units);
  return length;
}

// The UTF-16 character at the start of `bytes`: 2 or 4, or 0 for a lone surrogate or a unit
// cut off by the end.
std::size_t DecodeUtf16(std::string_view bytes, bool bigEndian, std::wstring& units) {
  const auto unitAt = [&](std::size_t i) {
    const unsigned first = static_cast<unsigned char>(bytes[i]);
    const unsigned second = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? (first << 8U) | second : (second << 8U) | first;
  };
  if (bytes.size() < 2) {
    return 0;
  }
  const unsigned unit = unitAt(0);
  if (InRange(unit, 0xDC00, 0xDFFF)) {
    return 0;
  }
  if (!InRange(unit, 0xD800, 0xDBFF)) {
    units.push_back(static_cast<wchar_t>(unit));
    return 2;
  }
  if (bytes.size() < 4 || !InRange(unitAt(2), 0xDC00, 0xDFFF)) {
    return 0;
  }
  units.push_back(static_cast<wchar_t>(unit));
  units.push_back(static_cast<wchar_t>(unitAt(2)));
  return 4;
}

// The characters of `bytes` in code page `codePage`, all or nothing.
bool DecodeCodePage(unsigned codePage, std::string_view bytes, std::wstring& units) {
  if (bytes.empty()) {
    return true;
  }
  const int size = static_cast<int>(bytes.size());
  const int needed =
      MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
  if (needed <= 0) {
    return false;
  }
  const std::size_t before = units.size();
  units.resize(before + static_cast<std::size_t>(needed));
  return MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), size,
                             units.data() + before, needed) == needed;
}

// `units` in code page `codePage`, all or nothing: a character the code page has not, even
// one the system would write as a look-alike, fails.
bool EncodeCodePage(unsigned codePage, std::wstring_view units, std::string& out) {
  if (units.empty()) {
    return true;
  }
  const int size = static_cast<int>(units.size());
  // UTF-8 reports bad input itself and takes no default character.
  const bool utf8 = codePage == CP_UTF8;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  BOOL* used = utf8 ? nullptr : &usedDefault;
  const int needed =
      WideCharToMultiByte(codePage, flags, units.data(), size, nullptr, 0, nullptr, used);
  if (needed <= 0 || usedDefault != FALSE) {
    return false;
  }
  const std::size_t before = out.size();
  out.resize(before + static_cast<std::size_t>(needed));
  if (WideCharToMultiByte(codePage, flags, units.data(), size, out.data() + before, needed, nullptr,
                          used) != needed ||
      usedDefault != FALSE) {
    out.resize(before);
    return false;
  }
  return true;
}

// True for the first byte of a JIS X 0208 code in an assigned row (1 to 8, 16 to 84): code page
// 932's NEC and IBM rows in between and after are no JIS X 0208 and so no ISO-2022-JP.
bool Jis0208Row(unsigned j1) {
  return InRange(j1, 0x21, 0x28) || InRange(j1, 0x30, 0x74);
}

// ISO-2022-JP's character sets, switched by escape sequences; a text starts in ASCII.
enum class JisSet { kAscii, kRoman, kJis0208 };

class Converter {
 public:
  Converter(const Charset& from, const Charset& to) : from_(from), to_(to) {
    if (from_.kind == Kind::kCodePage) {
      lead_ = LeadBytesOf(from_.codePage);
      eucJp_ = from_.codePage == kEucJp;
    }
  }

  bool AppendStrict(std::string_view bytes, std::string& out) {
    Restart();
    const std::size_t before = out.size();
    for (std::size_t pos = 0; pos < bytes.size();) {
      units_.clear();
      const std::size_t used = DecodeRun(bytes.substr(pos), units_);
      if (used == 0 || !Encode(units_, out)) {
        out.resize(before);
        Restart();
        return false;
      }
      pos += used;
    }
    Finish(out);
    return true;
  }

  std::string Lenient(std::string_view bytes, const Iconv::OnInvalid& onInvalid) {
    Restart();
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
      const JisSet decodeSet = decodeSet_;
      const JisSet encodeSet = encodeSet_;
      const std::size_t before = out.size();
      units_.clear();
      const std::size_t used = DecodeRun(bytes.substr(pos), units_);
      if (used > 0 && Encode(units_, out)) {
        pos += used;
        continue;
      }
      decodeSet_ = decodeSet;
      encodeSet_ = encodeSet;
      out.resize(before);
      // The run again, one character at a time.
      for (const std::size_t stop = pos + kRun; pos < bytes.size() && pos < stop;) {
        units_.clear();
        const std::size_t length = DecodeOne(bytes.substr(pos), units_);
        if (length > 0 && Encode(units_, out)) {
          pos += length;
          continue;
        }
        // As iconv is reset after a bad byte, reading goes on in the initial shift state.
        decodeSet_ = JisSet::kAscii;
        for (const std::size_t end = pos + BadLength(bytes.substr(pos)); pos < end; ++pos) {
          onInvalid(static_cast<unsigned char>(bytes[pos]), out);
        }
      }
    }
    Finish(out);
    return out;
  }

 private:
  void Restart() {
    decodeSet_ = JisSet::kAscii;
    encodeSet_ = JisSet::kAscii;
  }

  // Decodes whole characters from the start of `bytes`, about kRun bytes of them or up to the
  // end: how many bytes they took, or 0 when one of them does not decode.
  std::size_t DecodeRun(std::string_view bytes, std::wstring& units) {
    if (from_.kind == Kind::kCodePage) {
      std::size_t end = 0;
      while (end < bytes.size() && end < kRun) {
        const auto byte = static_cast<unsigned char>(bytes[end]);
        if (eucJp_ && byte == kEucJpThreeByte) {
          return 0;
        }
        end += lead_[byte] ? 2U : 1U;
      }
      end = std::min(end, bytes.size());  // a lead byte cut off by the end fails below
      return DecodeCodePage(from_.codePage, bytes.substr(0, end), units) ? end : 0;
    }
    std::size_t end = 0;
    while (end < bytes.size() && end < kRun) {
      const std::size_t length = DecodeOne(bytes.substr(end), units);
      if (length == 0) {
        return 0;
      }
      end += length;
    }
    return end;
  }

  // Decodes the one character at the start of `bytes` (an ISO-2022-JP escape sequence gives
  // none): how many bytes it took, or 0 when it does not decode.
  std::size_t DecodeOne(std::string_view bytes, std::wstring& units) {
    switch (from_.kind) {
      case Kind::kUtf8:
        return DecodeUtf8(bytes, units);
      case Kind::kUtf16Le:
      case Kind::kUtf16Be:
        return DecodeUtf16(bytes, from_.kind == Kind::kUtf16Be, units);
      case Kind::kGb18030: {
        const gb18030::Character c = gb18030::Decode(bytes);
        if (c.length > 0) {
          AppendCodePoint(c.codePoint, units);
        }
        return c.length;
      }
      case Kind::kIso2022Jp:
        return DecodeJis(bytes, units);
      case Kind::kCodePage:
        break;
    }
    const auto first = static_cast<unsigned char>(bytes[0]);
    if (first < 0x80) {
      units.push_back(static_cast<wchar_t>(first));  // every mapped code page keeps ASCII
      return 1;
    }
    if (eucJp_ && first == kEucJpThreeByte) {
      return 0;
    }
    const std::size_t length = lead_[first] ? 2 : 1;
    if (bytes.size() < length || !DecodeCodePage(from_.codePage, bytes.substr(0, length), units)) {
      return 0;
    }
    return length;
  }

  // How many bytes at the start of `bytes`, which do not decode, go to the caller as bad: one,
  // but the three of a JIS X 0212 code in EUC-JP. Code page 20932 has no such codes and would
  // read 0x8F as U+008F and the code's last two bytes as a JIS X 0208 character: a wrong one.
  [[nodiscard]] std::size_t BadLength(std::string_view bytes) const {
    if (eucJp_ && bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == kEucJpThreeByte &&
        InRange(static_cast<unsigned char>(bytes[1]), 0xA1, 0xFE) &&
        InRange(static_cast<unsigned char>(bytes[2]), 0xA1, 0xFE)) {
      return 3;
    }
    return 1;
  }

  std::size_t DecodeJis(std::string_view bytes, std::wstring& units) {
    const auto first = static_cast<unsigned char>(bytes[0]);
    if (first == 0x1B) {
      const std::string_view escape = bytes.substr(0, 3);
      if (escape == "\x1B(B") {
        decodeSet_ = JisSet::kAscii;
      } else if (escape == "\x1B(J") {
        decodeSet_ = JisSet::kRoman;
      } else if (escape == "\x1B$@" || escape == "\x1B$B") {
        decodeSet_ = JisSet::kJis0208;
      } else {
        return 0;
      }
      return 3;
    }
    if (decodeSet_ == JisSet::kJis0208) {
      if (bytes.size() < 2) {
        return 0;
      }
      const auto j1 = static_cast<unsigned char>(bytes[0]);
      const auto j2 = static_cast<unsigned char>(bytes[1]);
      if (!Jis0208Row(j1) || !InRange(j2, 0x21, 0x7E)) {
        return 0;
      }
      // JIS X 0208 row and cell to their Shift_JIS bytes.
      const std::array<char, 2> sjis{
          static_cast<char>((j1 + 1) / 2 + (j1 <= 0x5E ? 0x70 : 0xB0)),
          static_cast<char>(j2 + ((j1 & 1) != 0 ? (j2 <= 0x5F ? 0x1F : 0x20) : 0x7E))};
      const std::size_t before = units.size();
      if (!DecodeCodePage(kShiftJis, std::string_view(sjis.data(), sjis.size()), units) ||
          units.size() != before + 1) {
        units.resize(before);
        return 0;
      }
      return 2;
    }
    if (first >= 0x80 || first == 0x0E || first == 0x0F) {
      return 0;
    }
    if (decodeSet_ == JisSet::kRoman && (first == 0x5C || first == 0x7E)) {
      units.push_back(first == 0x5C ? L'\u00A5' : L'\u203E');
    } else {
      units.push_back(static_cast<wchar_t>(first));
    }
    return 1;
  }

  // Appends `units` in the target charset to `out`, all or nothing.
  bool Encode(std::wstring_view units, std::string& out) {
    switch (to_.kind) {
      case Kind::kUtf8:
      case Kind::kCodePage:
        return EncodeCodePage(to_.codePage, units, out);
      case Kind::kUtf16Le:
      case Kind::kUtf16Be:
        for (const wchar_t unit : units) {
          const auto value = static_cast<std::uint16_t>(unit);
          const auto high = static_cast<char>(value >> 8);
          const auto low = static_cast<char>(value & 0xFF);
          out.push_back(to_.kind == Kind::kUtf16Be ? high : low);
          out.push_back(to_.kind == Kind::kUtf16Be ? low : high);
        }
        return true;
      case Kind::kGb18030:
        return EncodeGb18030(units, out);
      case Kind::kIso2022Jp:
        return EncodeJis(units, out);
    }
    return false;
  }

  static bool EncodeGb18030(std::wstring_view units, std::string& out) {
    const std::size_t before = out.size();
    for (std::size_t i = 0; i < units.size(); ++i) {
      auto cp = static_cast<std::uint32_t>(units[i]);
      if (InRange(cp, 0xD800, 0xDBFF) && i + 1 < units.size() &&
          InRange(static_cast<std::uint32_t>(units[i + 1]), 0xDC00, 0xDFFF)) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(units[i + 1]) - 0xDC00);
        ++i;
      }
      if (!gb18030::Append(cp, out)) {
        out.resize(before);
        return false;
      }
    }
    return true;
  }

  // Through Shift_JIS: its ASCII bytes stay, its JIS X 0208 pairs become rows and cells after
  // an escape to that set; half-width katakana and the vendor rows have no place here.
  bool EncodeJis(std::wstring_view units, std::string& out) {
    sjis_.clear();
    if (!EncodeCodePage(kShiftJis, units, sjis_)) {
      return false;
    }
    std::string text;
    JisSet set = encodeSet_;
    for (std::size_t i = 0; i < sjis_.size(); ++i) {
      const auto s1 = static_cast<unsigned char>(sjis_[i]);
      if (s1 < 0x80) {
        if (s1 == 0x1B || s1 == 0x0E || s1 == 0x0F) {
          return false;  // would read back as a shift
        }
        if (set != JisSet::kAscii) {
          text += "\x1B(B";
          set = JisSet::kAscii;
        }
        text.push_back(static_cast<char>(s1));
        continue;
      }
      if (!(InRange(s1, 0x81, 0x9F) || InRange(s1, 0xE0, 0xEF)) || i + 1 >= sjis_.size()) {
        return false;
      }
      const auto s2 = static_cast<unsigned char>(sjis_[++i]);
      const unsigned row = (s1 <= 0x9F ? s1 - 0x81U : s1 - 0xC1U) * 2;
      const bool secondRow = s2 >= 0x9F;
      const unsigned j1 = row + (secondRow ? 0x22U : 0x21U);
      const unsigned j2 = secondRow ? s2 - 0x7EU : s2 - (s2 >= 0x80 ? 0x20U : 0x1FU);
      if (!Jis0208Row(j1)) {
        return false;
      }
      if (set != JisSet::kJis0208) {
        text += "\x1B$B";
        set = JisSet::kJis0208;
      }
      text.push_back(static_cast<char>(j1));
      text.push_back(static_cast<char>(j2));
    }
    out += text;
    encodeSet_ = set;
    return true;
  }

  // Returns a stateful target to its initial shift state at the end of a text.
  void Finish(std::string& out) {
    if (to_.kind == Kind::kIso2022Jp && encodeSet_ != JisSet::kAscii) {
      out += "\x1B(B";
    }
    Restart();
  }

  Charset from_;
  Charset to_;
  LeadBytes lead_{};
  bool eucJp_ = false;
  JisSet decodeSet_ = JisSet::kAscii;
  JisSet encodeSet_ = JisSet::kAscii;
  std::wstring units_;  // kept between runs and calls: one character at a time allocates once
  std::string sjis_;
};

Converter* Of(void* cd) {
  return static_cast<Converter*>(cd);
}

void* Open(const char* to, const char* from) {
  const Charset* target = CharsetNamed(to);
  const Charset* source = CharsetNamed(from);
  if (target == nullptr || source == nullptr) {
    return nullptr;
  }
  return new Converter(*source, *target);
}

}  // namespace

Iconv::Iconv(const char* to, const char* from) : cd_(Open(to, from)) {}

Iconv::~Iconv() {
  delete Of(cd_);
}

bool Iconv::Valid() const {
  return cd_ != nullptr;
}

bool Iconv::AppendStrict(std::string_view bytes, std::string& out) {
  return Valid() && Of(cd_)->AppendStrict(bytes, out);
}

std::string Iconv::Lenient(std::string_view bytes, const OnInvalid& onInvalid) {
  if (!Valid()) {
    std::string out;
    for (const char c : bytes) {
      onInvalid(static_cast<unsigned char>(c), out);
    }
    return out;
  }
  return Of(cd_)->Lenient(bytes, onInvalid);
}

}  // namespace tolvane
