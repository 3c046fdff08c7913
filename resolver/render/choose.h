// How a render picks its answer from what the page did: the players it built and the requests
// it made. Pure: the Chromium session gathers, this decides.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "extract/extract.h"

namespace tolvane::resolver::render {

struct PlayerSeen {
  std::string src;  // currentSrc, else the src attribute; empty when none or over the answer cap
  bool video = false;
  double area = 0;  // CSS pixels of its layout box
  bool muted = false;
  bool loop = false;
  bool autoplay = false;
  bool controls = false;
  // Has a source even when `src` is empty: one over the answer cap, a srcObject, or a <source>
  // child not selected yet. A player with a non-empty `src` has one whatever this says.
  bool sourced = false;
};

struct RequestSeen {
  std::string url;
  std::string mimeType;  // empty until the response came
  bool responded = false;
  bool failed = false;
  std::string firstUrl;  // before redirects; empty when the same as url
  int status = 0;        // the response's HTTP status; 0 until it came
};

struct Observation {
  std::vector<PlayerSeen> players;    // in document order
  std::vector<RequestSeen> requests;  // in the order they were sent
  std::set<std::string> adMedia;      // MediaFile addresses of the VAST documents seen
  std::set<std::string> refused;      // endpoints ("host:port") the guard refused
};

enum class Moment {
  kEarly,    // the page is still busy: answer only from a player, never from a teaser
  kSettled,  // the page has settled: requests may answer too; a teaser waits for the play click
             // while a larger player has no source
  kFinal,    // no more waiting (time is up, or the page settled after its play click)
};

std::optional<Found> Choose(const Observation& seen, Moment moment);

// True while one of the page's players plays an announced ad: the page has not settled, its
// content is still to come.
bool PlaysAd(const Observation& seen);

// The MediaFile addresses of a VAST document; nothing for any other text.
std::vector<std::string> VastMediaFiles(std::string_view xml);

// The media kind of a request, by its response's type or its path's extension.
std::optional<MediaKind> RequestKind(const RequestSeen& request);

// "host:port" of an address (host without brackets, the scheme's port when none is given), as
// the proxy names what it refused; empty for no http(s) address.
std::string Endpoint(std::string_view address);

// The form in which an address stands in the ad set and in comparisons with it.
std::string Canonical(std::string_view address);

}  // namespace tolvane::resolver::render
