// HLS playlists are read line by line (RFC 8216's attribute lists); DASH manifests from the
// platform's XML events, keeping only the few attributes a variant has.
#include "media/stream_manifest.h"

#include <algorithm>
#include <charconv>
#include <span>

#include "media/xml_events.h"

namespace tolvane::resolver {
namespace {

constexpr std::uint32_t kMostPixels = 16384;
constexpr std::uint64_t kMostBandwidth = 1'000'000'000'000;
// A longer line is no tag a player would read either.
constexpr std::size_t kLongestLine = 8192;

template <typename Number>
std::optional<Number> ParseNumber(std::string_view text, Number most) {
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value == 0 || value > most) {
    return std::nullopt;
  }
  return value;
}

// "1280x720"
void ParseResolution(std::string_view text, StreamVariant& variant) {
  const std::size_t x = text.find_first_of("xX");
  if (x == std::string_view::npos) {
    return;
  }
  const auto width = ParseNumber<std::uint32_t>(text.substr(0, x), kMostPixels);
  const auto height = ParseNumber<std::uint32_t>(text.substr(x + 1), kMostPixels);
  if (width && height) {
    variant.width = width;
    variant.height = height;
  }
}

// RFC 6381 codec lists are letters, digits and . , + - _ and spaces; anything else (markup,
// control bytes, a list past its bound) is not passed on to clients.
std::string CleanCodecs(std::string_view text) {
  if (text.empty() || text.size() > kMaxCodecsBytes) {
    return {};
  }
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == ',' || c == '+' || c == '-' || c == '_' || c == ' ';
    if (!plain) {
      return {};
    }
  }
  return std::string(text);
}

// One NAME=VALUE pair of an attribute list at a time; a quoted value may hold commas.
template <typename Visit>
void EachAttribute(std::string_view list, Visit visit) {
  while (!list.empty()) {
    const std::size_t equals = list.find('=');
    if (equals == std::string_view::npos) {
      return;
    }
    const std::string_view name = list.substr(0, equals);
    list.remove_prefix(equals + 1);
    std::string_view value;
    if (!list.empty() && list.front() == '"') {
      const std::size_t close = list.find('"', 1);
      if (close == std::string_view::npos) {
        return;  // an unclosed quote: the rest of the line is no attribute
      }
      value = list.substr(1, close - 1);
      list.remove_prefix(close + 1);
    } else {
      value = list.substr(0, list.find(','));
      list.remove_prefix(value.size());
    }
    visit(name, value);
    if (!list.empty() && list.front() == ',') {
      list.remove_prefix(1);
    }
  }
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Takes the first line off `text`, without its LF or CRLF.
std::string_view NextLine(std::string_view& text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

StreamFacts ReadHlsPlaylist(std::string_view text, bool complete) {
  StreamFacts facts;
  if (StartsWith(text, "\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  }
  text.remove_prefix(std::min(text.size(), text.find_first_not_of(" \t\r\n")));
  if (!StartsWith(text, "#EXTM3U")) {
    return facts;
  }
  if (!complete) {
    // The last line may be cut in the middle of a tag.
    const std::size_t lastBreak = text.rfind('\n');
    text = text.substr(0, lastBreak == std::string_view::npos ? 0 : lastBreak);
  }
  bool master = false;
  bool segments = false;
  bool ended = false;
  while (!text.empty()) {
    std::string_view line = NextLine(text);
    if (line.size() > kLongestLine) {
      continue;
    }
    if (StartsWith(line, "#EXT-X-STREAM-INF:")) {
      master = true;
      if (facts.variants.size() >= kMaxStreamVariants) {
        continue;
      }
      StreamVariant variant;
      EachAttribute(line.substr(18), [&](std::string_view name, std::string_view value) {
        if (name == "BANDWIDTH") {
          variant.bandwidth = ParseNumber<std::uint64_t>(value, kMostBandwidth);
        } else if (name == "RESOLUTION") {
          ParseResolution(value, variant);
        } else if (name == "CODECS") {
          variant.codecs = CleanCodecs(value);
        }
      });
      facts.variants.push_back(std::move(variant));
    } else if (StartsWith(line, "#EXTINF:") || StartsWith(line, "#EXT-X-TARGETDURATION:")) {
      segments = true;
    } else if (line == "#EXT-X-ENDLIST" || line == "#EXT-X-PLAYLIST-TYPE:VOD") {
      ended = true;
    }
  }
  // A master's own lines say nothing of liveness; a media playlist is live until it ends.
  if (!master && (segments || ended)) {
    if (ended) {
      facts.live = false;
    } else if (complete) {
      facts.live = true;
    }
  }
  return facts;
}

std::string FirstVariantUri(std::string_view text) {
  bool afterStreamInf = false;
  while (!text.empty()) {
    std::string_view line = NextLine(text);
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(" \t")));
    if (StartsWith(line, "#EXT-X-STREAM-INF:")) {
      afterStreamInf = true;
    } else if (afterStreamInf && !line.empty() && line.front() != '#') {
      return line.size() <= kLongestLine ? std::string(line) : std::string();
    }
  }
  return {};
}

namespace {

constexpr std::size_t kDeepestElement = 64;
constexpr std::size_t kMostElements = 20000;

struct DashReader final : XmlEvents {
  StreamFacts facts;
  std::size_t depth = 0;
  std::size_t elements = 0;
  bool sawRoot = false;
  bool refused = false;
  // What the AdaptationSet now open gives its Representations.
  std::size_t adaptationDepth = 0;
  StreamVariant adaptation;

  bool Start(std::string_view element, std::span<const XmlAttribute> attributes) override;
  void End() override {
    if (depth == adaptationDepth) {
      adaptationDepth = 0;
    }
    --depth;
  }
};

void ReadAttributes(std::span<const XmlAttribute> attributes, StreamVariant& variant,
                    std::string_view& type) {
  for (const XmlAttribute& attribute : attributes) {
    const std::string_view value = attribute.value;
    if (attribute.name == "width") {
      variant.width = ParseNumber<std::uint32_t>(value, kMostPixels);
    } else if (attribute.name == "height") {
      variant.height = ParseNumber<std::uint32_t>(value, kMostPixels);
    } else if (attribute.name == "bandwidth") {
      variant.bandwidth = ParseNumber<std::uint64_t>(value, kMostBandwidth);
    } else if (attribute.name == "codecs") {
      variant.codecs = CleanCodecs(value);
    } else if (attribute.name == "type") {
      type = value;
    }
  }
}

bool DashReader::Start(std::string_view element, std::span<const XmlAttribute> attributes) {
  ++depth;
  if (++elements > kMostElements) {
    return false;
  }
  if (!sawRoot) {
    sawRoot = true;
    if (element != "MPD") {
      refused = true;
      return false;
    }
    StreamVariant unused;
    std::string_view type;
    ReadAttributes(attributes, unused, type);
    facts.live = type == "dynamic";
    return true;
  }
  std::string_view type;
  if (element == "AdaptationSet") {
    adaptation = {};
    adaptationDepth = depth;
    ReadAttributes(attributes, adaptation, type);
  } else if (element == "Representation") {
    if (facts.variants.size() >= kMaxStreamVariants) {
      return true;
    }
    StreamVariant variant;
    ReadAttributes(attributes, variant, type);
    if (adaptationDepth > 0) {
      if (!variant.width && !variant.height) {
        variant.width = adaptation.width;
        variant.height = adaptation.height;
      }
      if (!variant.bandwidth) {
        variant.bandwidth = adaptation.bandwidth;
      }
      if (variant.codecs.empty()) {
        variant.codecs = adaptation.codecs;
      }
    }
    facts.variants.push_back(std::move(variant));
  }
  return true;
}

}  // namespace

StreamFacts ReadDashManifest(std::string_view xml) {
  if (xml.size() > kMaxManifestBytes) {
    xml = xml.substr(0, kMaxManifestBytes);
  }
  DashReader reader;
  // A manifest cut short by the check's range ends as malformed after what came before it;
  // one too deep or too long keeps what came before its bound.
  const XmlEnd end = ReadXmlEvents(xml, kDeepestElement, reader);
  if (end == XmlEnd::kDoctype || reader.refused || !reader.sawRoot) {
    return {};
  }
  return std::move(reader.facts);
}

}  // namespace tolvane::resolver
