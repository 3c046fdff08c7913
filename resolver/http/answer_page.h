// What the service answers: the page with the media address between the markers that the
// desktop program cuts it out with, the plain error pages, and the JSON forms.
#pragma once

#include <string>
#include <string_view>

#include "extract/extract.h"
#include "media/expiry.h"
#include "service/resolve_service.h"

namespace tolvane::resolver {

/// The Content-Security-Policy of every HTML answer: no script, media from anywhere, the
/// poster from here.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; media-src http: https:; img-src 'self'; style-src 'unsafe-inline'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

/// The HTML page (UTF-8) that holds `found.media` between kStartMarker and kEndMarker
/// (markers/markers.h), byte for byte, in a playable `<video>` whose poster is "pl.png".
/// Everything before the start marker is ASCII.
std::string AnswerPage(const Found& found);

/// A short HTML page for a failure: a title and one sentence, no markers.
std::string ErrorPage(std::string_view title, std::string_view message);

/// {"candidates", ["duration",] ["expires",] "form", "kind", "media", ["thumbnail",] "tier",
/// ["title",] "page"}: AnswerJsonHead(...) + AnswerJsonPage(page).
std::string AnswerJson(std::string_view page, const Found& found,
                       const std::vector<Candidate>& candidates = {},
                       const PageDetails& details = {});

/// The JSON answer up to the value of its last member, "page": the same for every request of
/// one page, so it is made once and shared. "candidates" lists `candidates` ({"url", "kind"}
/// and "expires" where the address carries one), or `found` alone when there are none;
/// "expires" is the found address's expiry (AddressExpiry) as an RFC 3339 UTC time; "title",
/// "thumbnail" and "duration" (seconds) are `details`' where known.
std::string AnswerJsonHead(const Found& found, const std::vector<Candidate>& candidates = {},
                           const PageDetails& details = {});

/// `at` as RFC 3339 in UTC to the second: "2026-12-25T03:04:05Z".
std::string Rfc3339(WallClock::time_point at);

/// The rest of the JSON answer: the page as requested, and the closing brace.
std::string AnswerJsonPage(std::string_view page);

/// {"error", "message"}.
std::string ErrorJson(std::string_view error, std::string_view message);

/// Fills in `answer`'s HTML and JSON bytes from its outcome: the answer formatter the service
/// is given as its AnswerFormatter.
void FormatAnswer(Answer& answer);

/// The bytes of pl.png, the poster the answer page names: a small PNG drawn here.
const std::string& PosterPng();

}  // namespace tolvane::resolver
