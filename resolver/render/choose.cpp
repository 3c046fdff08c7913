#include "render/choose.h"

#include <algorithm>
#include <array>

#include "url/url.h"

namespace tolvane::resolver::render {
namespace {

constexpr std::array<std::string_view, 20> kMediaExtensions = {
    "mp4",  "m4v",  "m4a", "webm", "mkv", "mov",  "mp3", "ogg", "oga", "ogv",
    "opus", "flac", "wav", "aac",  "ts",  "m3u8", "mpd", "flv", "3gp", "m4s"};

std::string Extension(const Url& address) {
  std::string path = address.WithoutFragment();
  const auto schemeEnd = path.find("://");
  const auto pathStart = path.find('/', schemeEnd == std::string::npos ? 0 : schemeEnd + 3);
  if (pathStart == std::string::npos) {
    return {};
  }
  path.erase(0, pathStart);
  if (const auto query = path.find('?'); query != std::string::npos) {
    path.erase(query);
  }
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return {};
  }
  return LowerAscii(path.substr(dot + 1));
}

std::optional<MediaKind> KindByExtension(const Url& address) {
  const std::string extension = Extension(address);
  if (std::find(kMediaExtensions.begin(), kMediaExtensions.end(), extension) ==
      kMediaExtensions.end()) {
    return std::nullopt;
  }
  if (extension == "m3u8") {
    return MediaKind::kHls;
  }
  if (extension == "mpd") {
    return MediaKind::kDash;
  }
  return MediaKind::kFile;
}

bool IsManifest(std::optional<MediaKind> kind) {
  return kind == MediaKind::kHls || kind == MediaKind::kDash;
}

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string DecodeXmlEntities(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, char>, 5> kEntities = {
      {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (text.substr(i, entity.size()) == entity) {
          out.push_back(c);
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace

std::string Canonical(std::string_view address) {
  auto parsed = ParseUrl(address);
  return parsed ? parsed->WithoutFragment() : std::string(address);
}

std::string Endpoint(std::string_view address) {
  auto parsed = ParseUrl(address);
  if (!parsed) {
    return {};
  }
  std::string_view rest = parsed->href;
  rest.remove_prefix(parsed->scheme.size() + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  std::string host = parsed->host;
  if (host.size() > 2 && host.front() == '[') {
    host = host.substr(1, host.size() - 2);
  }
  const auto close = rest.rfind(']');
  const auto colon = rest.rfind(':');
  std::string port = parsed->scheme == "https" ? "443" : "80";
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    port = std::string(rest.substr(colon + 1));
  }
  return host + ":" + port;
}

std::optional<MediaKind> RequestKind(const RequestSeen& request) {
  auto address = ParseUrl(request.url);
  if (!address) {
    return std::nullopt;
  }
  if (request.responded) {
    if (auto kind = MediaKindOfResponse(request.mimeType, {}, *address)) {
      return kind;
    }
  }
  return KindByExtension(*address);
}

std::vector<std::string> VastMediaFiles(std::string_view xml) {
  std::vector<std::string> files;
  const std::string lower = LowerAscii(xml.substr(0, 1 << 20));
  if (lower.find("<vast") == std::string::npos) {
    return files;
  }
  for (std::size_t at = lower.find("<mediafile"); at != std::string::npos && files.size() < 64;
       at = lower.find("<mediafile", at + 1)) {
    const char after = at + 10 < lower.size() ? lower[at + 10] : '\0';
    if (after != '>' && after != ' ' && after != '\t' && after != '\r' && after != '\n') {
      continue;  // <MediaFiles>, the list around them
    }
    const auto open = lower.find('>', at);
    const auto close = lower.find("</mediafile", at);
    if (open == std::string::npos || close == std::string::npos || close < open) {
      break;
    }
    std::string_view body = Trim(xml.substr(open + 1, close - open - 1));
    if (body.substr(0, 9) == "<![CDATA[" && body.size() >= 12 &&
        body.substr(body.size() - 3) == "]]>") {
      body = Trim(body.substr(9, body.size() - 12));
      files.push_back(Canonical(body));
    } else {
      files.push_back(Canonical(DecodeXmlEntities(body)));
    }
  }
  return files;
}

bool PlaysAd(const Observation& seen) {
  return std::any_of(seen.players.begin(), seen.players.end(), [&](const PlayerSeen& player) {
    return !player.src.empty() && seen.adMedia.count(Canonical(player.src)) > 0;
  });
}

std::optional<Found> Choose(const Observation& seen, Moment moment) {
  auto isAd = [&](const std::string& address) {
    return seen.adMedia.count(Canonical(address)) > 0;
  };
  auto isRefused = [&](const std::string& address) {
    return seen.refused.count(Endpoint(address)) > 0;
  };
  // The static tier's cap on an answer holds here too: a page's script can make an address of
  // megabytes as easily as its markup can. The browser reports addresses serialized already;
  // the service judges the serialized answer by the cap once more.
  auto tooLong = [](const std::string& address) { return address.size() > kMaxAnswerBytes; };
  // An address its server answered with an error status (a 404 left in the player, a 403 of
  // a hot-link guard) plays nothing: the player may fall back to another, which is then the
  // answer. (A transfer that broke off is another matter: the browser may have what it needs.)
  auto rejected = [&](const std::string& address) {
    auto parsed = ParseUrl(address);
    if (!parsed) {
      return false;
    }
    const std::string wanted = parsed->WithoutFragment();
    return std::any_of(seen.requests.begin(), seen.requests.end(), [&](const RequestSeen& r) {
      return r.status >= 400 && (Canonical(r.url) == wanted ||
                                 (!r.firstUrl.empty() && Canonical(r.firstUrl) == wanted));
    });
  };
  // A player not yet given its source: the main one of a page that configures it late (a
  // fetched config, then `video.src = ...`) or on a play click. The largest such <video>.
  double largestWaiting = 0;
  for (const PlayerSeen& player : seen.players) {
    if (player.video && player.src.empty() && !player.sourced) {
      largestWaiting = std::max(largestWaiting, player.area);
    }
  }
  // A teaser: the muted looping autoplay preview, or a player at most a quarter the size of a
  // <video> still waiting for its source. (A larger player that has one wins anyway.)
  auto isTeaser = [&](const PlayerSeen& player) {
    return (player.muted && player.loop && player.autoplay) ||
           (largestWaiting > 0 && player.area * 4 <= largestWaiting);
  };
  // The main player: not a teaser before a teaser, a video before an audio element, the larger
  // on screen first, the earlier in the document among equals; one playing an announced ad,
  // an address the guard refused or one its server rejected does not count.
  std::vector<const PlayerSeen*> players;
  for (const PlayerSeen& player : seen.players) {
    if (!player.src.empty() && !isAd(player.src) && !isRefused(player.src) &&
        !tooLong(player.src) && !rejected(player.src)) {
      players.push_back(&player);
    }
  }
  std::stable_sort(players.begin(), players.end(), [&](const PlayerSeen* a, const PlayerSeen* b) {
    if (isTeaser(*a) != isTeaser(*b)) {
      return !isTeaser(*a);
    }
    if (a->video != b->video) {
      return a->video;
    }
    return a->area > b->area;
  });
  if (!players.empty() && isTeaser(*players.front())) {
    // A teaser answers only once nothing better can come: not while the page is busy, and not
    // while a larger player waits for its source before the play click was tried.
    if (moment == Moment::kEarly ||
        (moment == Moment::kSettled && largestWaiting > players.front()->area)) {
      return std::nullopt;
    }
  }

  auto fromRequests = [&](bool manifestsOnly) -> std::optional<Found> {
    std::optional<Found> firstFile;
    for (const RequestSeen& request : seen.requests) {
      if (isAd(request.url) || isRefused(request.url) || request.failed || request.status >= 400 ||
          tooLong(request.url)) {
        continue;
      }
      const auto kind = RequestKind(request);
      if (!kind) {
        continue;
      }
      auto address = ParseUrl(request.url);
      if (IsManifest(kind)) {
        return Found{*address, *kind, "rendered"};
      }
      if (!manifestsOnly && !firstFile) {
        firstFile = Found{*address, *kind, "rendered"};
      }
    }
    return firstFile;
  };

  if (!players.empty()) {
    const PlayerSeen& main = *players.front();
    if (auto address = ParseUrl(main.src)) {
      const std::string wanted = address->WithoutFragment();
      const RequestSeen* request = nullptr;
      for (const RequestSeen& r : seen.requests) {
        if (Canonical(r.url) == wanted ||
            (!r.firstUrl.empty() && Canonical(r.firstUrl) == wanted)) {
          request = &r;
          break;
        }
      }
      // Early, the player's own request must have been answered (or have failed): until
      // then the guard may still refuse it.
      if (moment == Moment::kEarly &&
          (request == nullptr || (!request->responded && !request->failed))) {
        return std::nullopt;
      }
      std::optional<MediaKind> kind;
      if (request != nullptr) {
        kind = RequestKind(*request);
      }
      if (!kind) {
        kind = KindByExtension(*address);
      }
      return Found{*address, kind.value_or(MediaKind::kFile), "rendered"};
    }
    if (main.src.rfind("blob:", 0) == 0) {
      // A Media Source player: the manifest it fetched, never one of its segments.
      if (auto manifest = fromRequests(true)) {
        return manifest;
      }
    }
  }
  if (moment == Moment::kEarly) {
    return std::nullopt;
  }
  return fromRequests(false);
}

}  // namespace tolvane::resolver::render
