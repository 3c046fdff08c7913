// TextFind, TextReplace, TextMid and TextUpper against a plain model of their rules, written
// character by character over a vector of units rather than over byte offsets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/byte_text.h"

namespace {

using tolvane::ByteText;

// The defaults stand when the data is shorter than the four parameter bytes: search from position
// 1, count 0, exact case.
struct Input {
  std::string text;
  std::string needle;
  std::string replacement;
  std::int32_t start = 1;
  std::int32_t count = 0;
  bool flag = false;
};

// Layout: 4 bytes of parameters, then text, needle and replacement separated by 0xFF 0x00.
Input Parse(const std::uint8_t* data, std::size_t size) {
  Input in;
  if (size >= 4) {
    // Read as signed, so byte 0xFF gives -1 and both numbers stay within -128 to 127, near the
    // ends of short texts.
    in.start = static_cast<std::int8_t>(data[0]);
    in.count = static_cast<std::int8_t>(data[1]);
    in.flag = (data[2] & 1) != 0;
    data += 4;
    size -= 4;
  }
  std::string* parts[] = {&in.text, &in.needle, &in.replacement};
  std::size_t part = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // Only the first two pairs separate, which keeps `part` within the array; in a later pair 0xFF
    // is kept as text and the zero dropped.
    if (data[i] == 0xFF && i + 1 < size && data[i + 1] == 0x00 && part < 2) {
      ++part;
      ++i;
      continue;
    }
    if (data[i] != 0)
      parts[part]->push_back(static_cast<char>(data[i]));
  }
  return in;
}

unsigned char Fold(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

// `at` must not exceed the text's size, or the unsigned subtraction wraps. Folding covers trail
// bytes too: 0x81 0x61 equals 0x81 0x41.
bool Equal(const std::string& t, std::size_t at, const std::string& n, bool fold) {
  if (t.size() - at < n.size())
    return false;
  for (std::size_t k = 0; k < n.size(); ++k) {
    unsigned char a = t[at + k], b = n[k];
    if (fold ? Fold(a) != Fold(b) : a != b)
      return false;
  }
  return true;
}

// Positions are 1-based byte positions; -1 means not found, also for an empty needle.
std::int32_t ModelFind(const std::string& t, const std::string& n, std::int32_t start, bool fold) {
  if (n.empty())
    return -1;
  std::size_t pos = start < 1 ? 1 : static_cast<std::size_t>(start);
  while (pos <= t.size()) {
    if (t.size() - (pos - 1) < n.size())
      return -1;
    if (Equal(t, pos - 1, n, fold))
      return static_cast<std::int32_t>(pos);
    // A byte from 0x80 up takes the next one with it, so the scan steps over trail bytes: in 0x81
    // 0x41 0x41, searching 0x41 from 1 gives 3, not 2.
    if (static_cast<unsigned char>(t[pos - 1]) >= 0x80) {
      if (pos == t.size())
        return -1;
      pos += 2;
    } else {
      pos += 1;
    }
  }
  return -1;
}

std::string ModelReplace(const std::string& t, const std::string& sub, const std::string& rep,
                         std::int32_t start, std::int32_t count, bool caseSensitive) {
  const std::size_t from = start < 1 ? 0 : static_cast<std::size_t>(start) - 1;
  if (t.empty() || sub.empty() || from >= t.size() || (count != -1 && count <= 0))
    return t;
  std::string out = t.substr(0, from);
  // A budget of -1 never reaches 0, so it replaces without limit; at 0 the rest is copied
  // unchanged.
  long budget = count == -1 ? -1 : count;
  for (std::size_t at = from; at < t.size();) {
    if (budget != 0 && Equal(t, at, sub, !caseSensitive)) {
      out += rep;
      // Goes on after the match without rescanning the replacement: "aaa" with "aa" replaced by
      // "a" gives "aa".
      at += sub.size();
      if (budget > 0)
        --budget;
    } else {
      std::size_t w = (static_cast<unsigned char>(t[at]) >= 0x80 && at + 1 < t.size()) ? 2 : 1;
      out += t.substr(at, w);
      at += w;
    }
  }
  return out;
}

std::string ModelUpper(const std::string& t) {
  std::string out;
  for (std::size_t at = 0; at < t.size(); ++at) {
    unsigned char c = t[at];
    if (c >= 0x80) {
      // Trail bytes keep their value even when they look like letters: 0x81 0x61 0x61 becomes 0x81
      // 0x61 0x41. At the end, substr yields just the lone lead byte.
      out += t.substr(at, 2);
      ++at;
    } else {
      out += static_cast<char>(Fold(c));
    }
  }
  return out;
}

// Counts bytes, so it may split a two-byte character; a count past the end is cut short.
std::string ModelMid(const std::string& t, std::int32_t start, std::int32_t count) {
  if (start < 1 || static_cast<std::size_t>(start) > t.size() || count < 1)
    return "";
  return t.substr(static_cast<std::size_t>(start) - 1, static_cast<std::size_t>(count));
}

void Check(bool ok) {
  if (!ok)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input in = Parse(data, size);
  const ByteText text(in.text), needle(in.needle), rep(in.replacement);
  const tolvane::CaseRule rule =
      in.flag ? tolvane::CaseRule::kIgnoreCase : tolvane::CaseRule::kExact;
  Check(tolvane::TextFind(text, needle, in.start, rule) ==
        ModelFind(in.text, in.needle, in.start, in.flag));
  // Here -1 means no limit, so lower counts are folded into it; TextMid below still gets the raw
  // count.
  const std::int32_t count = in.count < -1 ? -1 : in.count;
  Check(tolvane::TextReplace(text, needle, rep, in.start, count, rule).View() ==
        ModelReplace(in.text, in.needle, in.replacement, in.start, count, !in.flag));
  // ModelReplace takes the flag inverted, as case-sensitive, where ModelFind takes it as folding.
  Check(tolvane::TextUpper(text).View() == ModelUpper(in.text));
  Check(tolvane::TextMid(text, in.start, in.count).View() == ModelMid(in.text, in.start, in.count));
  return 0;
}
