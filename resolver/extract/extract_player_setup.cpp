// Fourth form: player set-ups in scripts and attributes (jwplayer, video.js, and the keys that
// players and page data commonly keep a media address under).
#include <nlohmann/json.hpp>

#include <functional>

#include "extract/candidate_chooser.h"
#include "extract/extract_common.h"

namespace tolvane::resolver::detail {
namespace {

using nlohmann::json;

// Keys that hold a media address in many players' set-ups and pages' data; outside a known
// player's set-up their value counts only when its file name is media.
constexpr std::string_view kMediaKeys[] = {
    "file", "video_url", "videoUrl", "contentUrl", "hls",       "hlsUrl",   "hls_url",  "mp4",
    "src",  "source",    "url",      "stream_url", "streamUrl", "videoSrc", "video_src"};

constexpr std::size_t kMaxLiteral = 8192;
constexpr std::size_t kRegion = 65536;
// Set-up calls looked at per script: each scans a region of kRegion bytes.
constexpr int kMaxCalls = 16;

bool IsIdentifierByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

std::size_t SkipSpaces(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' ||
                             text[i] == '\n' || text[i] == '\f')) {
    ++i;
  }
  return i;
}

// The body of the string literal opening at `i` (a quote), or nothing when it is no whole
// literal or is only one piece of a concatenation ('...' + name + '...') or a template.
std::optional<std::string> LiteralAt(std::string_view text, std::size_t i) {
  if (i >= text.size()) {
    return std::nullopt;
  }
  const char quote = text[i];
  if (quote != '"' && quote != '\'' && quote != '`') {
    return std::nullopt;
  }
  std::size_t j = i + 1;
  while (j < text.size() && text[j] != quote) {
    if (text[j] == '\\') {
      ++j;
    } else if (text[j] == '\n' && quote != '`') {
      return std::nullopt;
    }
    ++j;
    if (j - i > kMaxLiteral) {
      return std::nullopt;
    }
  }
  if (j >= text.size()) {
    return std::nullopt;
  }
  const std::string_view body = text.substr(i + 1, j - i - 1);
  if (quote == '`' && body.find("${") != std::string_view::npos) {
    return std::nullopt;
  }
  if (IsAddressPiece(text, i + 1, j)) {
    return std::nullopt;
  }
  return DecodeJsEscapes(body);
}

// Calls `take` with the string value of every `key: "..."`, `"key": "..."` and
// `key = "..."` in `text`, in order, until it returns true.
void ScanKeys(std::string_view text, const std::vector<std::string_view>& keys,
              const std::function<bool(std::string_view key, const std::string& value)>& take) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!IsIdentifierByte(text[i]) || (i > 0 && IsIdentifierByte(text[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && IsIdentifierByte(text[end])) {
      ++end;
    }
    const std::string_view name = text.substr(i, end - i);
    bool known = false;
    for (const auto key : keys) {
      known = known || key == name;
    }
    if (known) {
      std::size_t k = end;
      if (i > 0 && (text[i - 1] == '"' || text[i - 1] == '\'') && k < text.size() &&
          text[k] == text[i - 1]) {
        ++k;
      }
      k = SkipSpaces(text, k);
      if (k < text.size() && (text[k] == ':' || text[k] == '=') &&
          !(k + 1 < text.size() && text[k + 1] == '=')) {
        k = SkipSpaces(text, k + 1);
        if (auto value = LiteralAt(text, k)) {
          if (take(name, *value)) {
            return;
          }
        }
      }
    }
    i = end;
  }
}

std::optional<Found> FromKeys(const Page& page, std::string_view text,
                              const std::vector<std::string_view>& keys, Strictness strictness) {
  std::optional<Found> found;
  ScanKeys(text, keys, [&](std::string_view, const std::string& value) {
    if (auto address = Accept(page, value, strictness)) {
      found = Found{*address, KindOf(*address), "player"};
      return true;
    }
    return false;
  });
  return found;
}

// video.js keeps its set-up as JSON in data-setup: {"sources": [{"src": ..., "type": ...}]}.
std::optional<Found> FromDataSetup(const Page& page, std::string_view setup) {
  const json parsed = json::parse(setup, nullptr, false);
  if (!parsed.is_object()) {
    return std::nullopt;
  }
  const auto sources = parsed.find("sources");
  if (sources == parsed.end() || !sources->is_array()) {
    return std::nullopt;
  }
  std::optional<Found> first;
  for (const auto& source : *sources) {
    if (!source.is_object() || !source.contains("src") || !source["src"].is_string()) {
      continue;
    }
    const std::string type = source.value("type", std::string());
    if (auto address = Accept(page, source["src"].get<std::string>(), Strictness::kMediaContext)) {
      Found found{*address, KindOf(*address, type), "player"};
      if (LowerAscii(type).find("mp4") != std::string::npos || PathExtension(*address) == "mp4") {
        return found;
      }
      if (!first) {
        first = std::move(found);
      }
    }
  }
  return first;
}

// The set-up that follows each `marker` (".setup(", ".src(") in a script that names `player`:
// there the player's own keys count without a media file name.
std::optional<Found> FromPlayerCalls(const Page& page, std::string_view script,
                                     std::string_view player, std::string_view marker,
                                     const std::vector<std::string_view>& keys) {
  if (script.find(player) == std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t at = script.find(marker);
  for (int calls = 0; at != std::string_view::npos && calls < kMaxCalls; ++calls) {
    const std::size_t open = SkipSpaces(script, at + marker.size());
    // videojs(...).src("address") takes the address itself.
    if (auto literal = LiteralAt(script, open)) {
      if (auto address = Accept(page, *literal, Strictness::kMediaContext)) {
        return Found{*address, KindOf(*address), "player"};
      }
    }
    if (auto found =
            FromKeys(page, script.substr(open, kRegion), keys, Strictness::kMediaContext)) {
      return found;
    }
    at = script.find(marker, at + marker.size());
  }
  return std::nullopt;
}

}  // namespace

std::optional<Found> FindPlayerSetup(const Page& page) {
  std::vector<std::string> scripts;
  std::vector<std::string_view> dataAttributes;
  for (const GumboNode* element : page.elements) {
    if (const auto setup = Attribute(element, "data-setup")) {
      if (auto found = FromDataSetup(page, *setup)) {
        return found;
      }
    }
    if (element->v.element.tag == GUMBO_TAG_SCRIPT) {
      const std::string type = LowerAscii(Attribute(element, "type").value_or(""));
      if (type.find("ld+json") == std::string::npos) {
        scripts.push_back(ElementText(element));
      }
    }
    const GumboVector& attributes = element->v.element.attributes;
    for (unsigned i = 0; i < attributes.length; ++i) {
      const auto* attribute = static_cast<const GumboAttribute*>(attributes.data[i]);
      const std::string_view name = attribute->name;
      if (name.rfind("data-", 0) == 0 && name != "data-setup" && name != "data-src" &&
          name != "data-video-src" && name != "data-source") {
        dataAttributes.emplace_back(attribute->value);
      }
    }
  }
  for (const std::string& script : scripts) {
    if (auto found = FromPlayerCalls(page, script, "jwplayer", ".setup(", {"file"})) {
      return found;
    }
    if (auto found = FromPlayerCalls(page, script, "videojs", ".src(", {"src"})) {
      return found;
    }
  }
  const std::vector<std::string_view> keys(std::begin(kMediaKeys), std::end(kMediaKeys));
  for (const std::string& script : scripts) {
    if (auto found = FromKeys(page, script, keys, Strictness::kMediaName)) {
      return found;
    }
  }
  for (const std::string_view value : dataAttributes) {
    if (auto found = FromKeys(page, value, keys, Strictness::kMediaName)) {
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace tolvane::resolver::detail
