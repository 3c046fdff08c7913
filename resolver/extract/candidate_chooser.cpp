// The rules of candidate_chooser.h.
#include "extract/candidate_chooser.h"

#include <array>

#include "media/media_kind.h"

namespace tolvane::resolver {
namespace {

constexpr std::uint32_t kMaxDimension = 100000;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

// The byte before `at`, spaces skipped; 0 at the start of `text`.
char ByteBefore(std::string_view text, std::size_t at, std::size_t* where = nullptr) {
  while (at > 0 && IsSpace(text[at - 1])) {
    --at;
  }
  if (where != nullptr) {
    *where = at;
  }
  return at > 0 ? text[at - 1] : '\0';
}

char ByteFrom(std::string_view text, std::size_t at) {
  while (at < text.size() && IsSpace(text[at])) {
    ++at;
  }
  return at < text.size() ? text[at] : '\0';
}

bool IsQuote(char c) {
  return c == '"' || c == '\'' || c == '`';
}

// The path of `address` up to and including its last "/", without query or fragment.
std::string_view Directory(const Url& address) {
  std::string_view rest = address.href;
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t authority = address.scheme.size() + 3;
  const std::size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos || slash < authority) {
    return rest;
  }
  return rest.substr(0, slash + 1);
}

}  // namespace

bool IsAddressPiece(std::string_view text, std::size_t begin, std::size_t end) {
  if (begin > end || end > text.size()) {
    return false;
  }
  // A quoted string (JSON-escaped quotes count too: \"...\"): a `+` just outside it joins it
  // to something the page only knows when it runs.
  std::size_t open = begin;
  std::size_t close = end;
  if (open >= 2 && text[open - 1] == '"' && text[open - 2] == '\\') {
    open -= 2;
    close = close + 2 <= text.size() ? close + 2 : text.size();
  } else if (open >= 1 && IsQuote(text[open - 1])) {
    open -= 1;
    close = close + 1 <= text.size() ? close + 1 : text.size();
  }
  if (open < begin) {
    std::size_t at = 0;
    const char before = ByteBefore(text, open, &at);
    if (before == '+' || (before == '=' && at >= 2 && text[at - 2] == '+')) {
      return true;
    }
    if (ByteFrom(text, close) == '+') {
      return true;
    }
  }
  // A root-relative path right after a closing bracket of any kind continues an expression:
  // `${base}/x.m3u8`, `{{ host }}/x.mpd`, `cdn()/x.mpd`, `hosts[0]/x.m3u8`.
  const std::string_view candidate = text.substr(begin, end - begin);
  if (candidate.size() >= 2 && candidate[0] == '/' && candidate[1] != '/' && begin > 0) {
    const char before = text[begin - 1];
    if (before == '}' || before == ')' || before == ']') {
      return true;
    }
  }
  return false;
}

std::optional<std::uint32_t> ParseDimension(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && IsSpace(value[i])) {
    ++i;
  }
  std::uint32_t number = 0;
  const std::size_t digits = i;
  while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
    number = std::min<std::uint32_t>(kMaxDimension,
                                     number * 10 + static_cast<std::uint32_t>(value[i] - '0'));
    ++i;
  }
  if (i == digits) {
    return std::nullopt;
  }
  // "100%" and "50.5%" are shares of the layout, not pixels.
  while (i < value.size() && ((value[i] >= '0' && value[i] <= '9') || value[i] == '.')) {
    ++i;
  }
  if (i < value.size() && value[i] == '%') {
    return std::nullopt;
  }
  return number;
}

std::optional<Found> ChoosePlayer(const std::vector<PlayerCandidate>& candidates,
                                  const std::vector<PlayerTraits>& sourceless) {
  auto isTeaser = [](const PlayerTraits& t) { return t.muted && t.loop && t.autoplay; };
  auto area = [](const PlayerTraits& t) -> std::optional<std::uint64_t> {
    if (!t.width || !t.height) {
      return std::nullopt;
    }
    return std::uint64_t{*t.width} * *t.height;
  };
  // Whether `a` is the main player rather than `b`; equal ranks keep document order.
  auto better = [&](const PlayerTraits& a, const PlayerTraits& b) {
    if (a.controls != b.controls) {
      return a.controls;
    }
    if (isTeaser(a) != isTeaser(b)) {
      return !isTeaser(a);
    }
    const auto areaA = area(a);
    const auto areaB = area(b);
    return areaA && areaB && *areaA > *areaB;
  };
  const PlayerCandidate* best = nullptr;
  for (const PlayerCandidate& candidate : candidates) {
    if (best == nullptr || better(candidate.traits, best->traits)) {
      best = &candidate;
    }
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  // The rendering tier waits for such a player to get its source; the markup alone cannot
  // name it, and answering the teaser instead would be a wrong answer, not a late one.
  const auto bestArea = area(best->traits);
  for (const PlayerTraits& waiting : sourceless) {
    if (isTeaser(waiting)) {
      continue;
    }
    const auto waitingArea = area(waiting);
    if (isTeaser(best->traits) || (bestArea && waitingArea && *bestArea * 4 <= *waitingArea)) {
      return std::nullopt;
    }
  }
  return best->found;
}

bool IsSegmentFile(const Url& file) {
  // Not mp4 or webm: a page's whole-file fallback beside its manifest is a file of its own.
  static constexpr std::array<std::string_view, 6> kSegments = {"ts",   "m4s",  "aac",
                                                                "cmfv", "cmfa", "m4f"};
  if (KindOf(file) != MediaKind::kFile) {
    return false;
  }
  const std::string extension = PathExtension(file);
  for (const auto known : kSegments) {
    if (extension == known) {
      return true;
    }
  }
  return false;
}

bool IsSegmentOf(const Url& file, const Url& manifest) {
  if (KindOf(manifest) == MediaKind::kFile || !IsSegmentFile(file)) {
    return false;
  }
  const std::string_view directory = Directory(manifest);
  return !directory.empty() && directory.back() == '/' &&
         std::string_view(file.href).substr(0, directory.size()) == directory;
}

}  // namespace tolvane::resolver
