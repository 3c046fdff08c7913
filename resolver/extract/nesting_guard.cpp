#include "extract/nesting_guard.h"

#include <array>
#include <string>

namespace tolvane::resolver {
namespace {

bool IsLetter(char c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

// Elements that never stay open: void elements, and those whose end tag the parser implies
// when a sibling starts.
bool NeverNests(const std::string& name) {
  static constexpr std::array<std::string_view, 30> kNames = {
      "area",  "base",  "br",       "col",      "embed", "hr",  "img", "input",
      "link",  "meta",  "param",    "source",   "track", "wbr", "p",   "li",
      "dt",    "dd",    "option",   "optgroup", "tr",    "td",  "th",  "tbody",
      "thead", "tfoot", "colgroup", "rb",       "rt",    "rp"};
  for (const auto known : kNames) {
    if (name == known) {
      return true;
    }
  }
  return false;
}

// Elements whose content is raw text up to their own end tag.
bool IsRawText(const std::string& name) {
  return name == "script" || name == "style" || name == "textarea" || name == "title" ||
         name == "xmp" || name == "iframe" || name == "noembed" || name == "noframes" ||
         name == "plaintext";
}

std::size_t FindCaseless(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < needle.size() && same; ++k) {
      same = (text[i + k] | 0x20) == (needle[k] | 0x20);
    }
    if (same) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::size_t NestingSafeLength(std::string_view html, std::size_t maxDepth) {
  std::size_t depth = 0;
  std::size_t i = 0;
  while (true) {
    i = html.find('<', i);
    if (i == std::string_view::npos || i + 1 >= html.size()) {
      return html.size();
    }
    const std::size_t tagStart = i;
    if (html.compare(i, 4, "<!--") == 0) {
      const std::size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) {
        return html.size();
      }
      i = end + 3;
      continue;
    }
    const bool closing = html[i + 1] == '/';
    std::size_t nameStart = i + (closing ? 2 : 1);
    if (nameStart >= html.size() || !IsLetter(html[nameStart])) {
      ++i;
      continue;
    }
    std::size_t nameEnd = nameStart;
    std::string name;
    while (nameEnd < html.size() &&
           (IsLetter(html[nameEnd]) || (html[nameEnd] >= '0' && html[nameEnd] <= '9'))) {
      name.push_back(static_cast<char>(html[nameEnd] | 0x20));
      ++nameEnd;
    }
    const std::size_t close = html.find('>', nameEnd);
    if (close == std::string_view::npos) {
      return html.size();
    }
    i = close + 1;
    if (closing) {
      if (!NeverNests(name) && depth > 0) {
        --depth;
      }
      continue;
    }
    if (IsRawText(name)) {
      const std::size_t end = FindCaseless(html, "</" + name, i);
      if (end == std::string_view::npos) {
        return html.size();
      }
      i = end;
      continue;
    }
    if (NeverNests(name) || html[close - 1] == '/') {
      continue;
    }
    if (++depth > maxDepth) {
      return tagStart;
    }
  }
}

}  // namespace tolvane::resolver
