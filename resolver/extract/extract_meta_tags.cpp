// Third form: Open Graph and Twitter card tags, and <link rel="video_src">.
#include "extract/extract_common.h"

namespace tolvane::resolver::detail {
namespace {

// One og:video structure: the tags that follow an og:video up to the next one belong to it.
struct OgVideo {
  // A field stays empty until its tag supplies a value, and FindMetaTags passes over empty ones
  // when it picks an address.
  std::string secureUrl;
  std::string url;
  std::string video;
  std::string type;
};

std::string MetaKey(const GumboNode* element) {
  // The name attribute is read only when there is no property. Lower-casing lets the caller
  // compare keys exactly, so "OG:Video" still matches.
  const auto key = Attribute(element, "property");
  return LowerAscii(key ? *key : Attribute(element, "name").value_or(""));
}

// A player page ("text/html", Flash) is no media address unless its name says it is.
bool TypeIsPlayer(std::string_view type) {
  const std::string lower = LowerAscii(type);
  // An empty type gives false, so an untyped video is judged by its context.
  // "application/x-mpegURL" and "application/dash+xml" also give false, through "mpegurl" and
  // "dash", while "text/html" gives true.
  return !lower.empty() && lower.rfind("video/", 0) != 0 && lower.rfind("audio/", 0) != 0 &&
         lower.find("mpegurl") == std::string::npos && lower.find("dash") == std::string::npos;
}

}  // namespace

std::optional<Found> FindMetaTags(const Page& page) {
  std::vector<OgVideo> videos;
  std::vector<std::string> streams;
  std::vector<std::string> links;
  for (const GumboNode* element : page.elements) {
    const GumboTag tag = element->v.element.tag;
    if (tag == GUMBO_TAG_LINK) {
      const std::string rel = LowerAscii(Attribute(element, "rel").value_or(""));
      if (rel == "video_src") {
        links.emplace_back(Attribute(element, "href").value_or(""));
      }
      continue;
    }
    if (tag != GUMBO_TAG_META) {
      continue;
    }
    const std::string key = MetaKey(element);
    const std::string content(Attribute(element, "content").value_or(""));
    if (key == "og:video") {
      videos.push_back({});
      videos.back().video = content;
    } else if (key == "og:video:secure_url" || key == "og:video:url" || key == "og:video:type") {
      // A detail tag that comes before any og:video opens a structure itself; a later og:video
      // then starts a second one.
      if (videos.empty()) {
        videos.push_back({});
      }
      OgVideo& current = videos.back();
      std::string& slot = key == "og:video:secure_url" ? current.secureUrl
                          : key == "og:video:url"      ? current.url
                                                       : current.type;
      // The first non-empty value wins, so a repeated tag cannot overwrite it.
      if (slot.empty()) {
        slot = content;
      }
    } else if (key == "twitter:player:stream") {
      streams.push_back(content);
    }
  }
  // Field order outranks document order. If the first structure has only og:video and the second
  // has a secure_url, the second one's address is tried first.
  for (auto field : {&OgVideo::secureUrl, &OgVideo::url, &OgVideo::video}) {
    for (const OgVideo& video : videos) {
      const std::string& value = video.*field;
      if (value.empty()) {
        continue;
      }
      const Strictness strictness =
          TypeIsPlayer(video.type) ? Strictness::kMediaName : Strictness::kMediaContext;
      if (auto address = Accept(page, value, strictness)) {
        return Found{*address, KindOf(*address, video.type), "open-graph"};
      }
    }
  }
  // Reached only when no Open Graph address was accepted; streams go before links wherever they
  // stand in the page.
  for (const auto& list : {streams, links}) {
    for (const std::string& value : list) {
      if (auto address = Accept(page, value, Strictness::kMediaContext)) {
        return Found{*address, KindOf(*address), "open-graph"};
      }
    }
  }
  return std::nullopt;
}

}  // namespace tolvane::resolver::detail
