// Shared pieces of the extraction forms: the parsed page, the walk over its elements, and the
// checks every candidate address passes.
#pragma once

#include <gumbo.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/extract.h"
#include "url/url.h"

namespace tolvane::resolver::detail {

struct GumboOutputDeleter {
  void operator()(GumboOutput* output) const;
};
using GumboOutputPtr = std::unique_ptr<GumboOutput, GumboOutputDeleter>;

/// Parses `html` (UTF-8) with the HTML5 parser; error recording is off. Its memory counts
/// against the budget of SetParserMemoryBudget.
GumboOutputPtr ParseHtml(std::string_view html);

/// Called when the parser's allocations would pass the budget or one fails: it must not
/// return (the parser cannot go on without the memory).
using ParserOutOfMemory = void (*)() noexcept;

/// The parser's memory, all parses of the process together, at most `bytes`; past it (or when
/// an allocation fails) `onOutOfMemory` runs, or the process aborts without one. No budget
/// (SIZE_MAX) by default.
void SetParserMemoryBudget(std::size_t bytes, ParserOutOfMemory onOutOfMemory);

/// The bytes the parser holds now.
std::size_t ParserMemoryInUse();

/// A parsed page: its elements in document order and the address relative ones resolve against.
struct Page {
  /// The documents the page was parsed into, in order: one, unless its markup nests deeper
  /// than browsers nest it (see ExtractMedia).
  std::vector<GumboOutputPtr> outputs;
  std::vector<const GumboNode*> elements;
  Url base;
};

/// How strictly a candidate is judged.
enum class Strictness {
  kMediaContext,  ///< stands where only media belongs (a video's src): any address but images,
                  ///< subtitles, scripts and pages
  kMediaName,     ///< found by a key in a script: its path must end in a media extension
  kPage,          ///< a frame: a page or media, but no image, subtitle or script
};

/// The attribute's value, or nothing.
std::optional<std::string_view> Attribute(const GumboNode* element, const char* name);

/// The text of an element's text children (a script's source).
std::string ElementText(const GumboNode* element);

/// `raw` (as a browser reads it: character references already decoded where markup has them)
/// as an accepted media address, resolved against the page's base: trimmed, no placeholder or
/// concatenation, http or https, no excluded file type, at most kMaxAnswerBytes serialized.
std::optional<Url> Accept(const Page& page, std::string_view raw, Strictness strictness);

/// Decodes the escapes of a JavaScript or JSON string body (\/, \", \uXXXX, \xXX, ...); nothing
/// when an escape is malformed.
std::optional<std::string> DecodeJsEscapes(std::string_view body);

// The forms, each over the whole page, first match in document order.
std::optional<Found> FindMediaElement(const Page& page);
std::optional<Found> FindJsonLd(const Page& page);
std::optional<Found> FindMetaTags(const Page& page);
std::optional<Found> FindPlayerSetup(const Page& page);
std::optional<Found> FindManifestAddress(const Page& page);
std::vector<Url> FindFrames(const Page& page);
/// Every <video> and <audio> element's own answer in document order (the players
/// FindMediaElement chooses among).
std::vector<Found> FindMediaElements(const Page& page);

/// What the page says of its video: Open Graph, then JSON-LD, then <title> and the poster.
PageDetails FindPageDetails(const Page& page);
/// The name, thumbnailUrl and duration of the page's first JSON-LD VideoObject that gives
/// each, into the members of `details` still empty.
void FindJsonLdDetails(const Page& page, PageDetails& details);

/// `raw` as a title: runs of white space made one space and trimmed (as document.title reads
/// it), cut to kMaxTitleBytes at a character boundary; empty when there is none or `raw` is no
/// UTF-8.
std::string TitleFrom(std::string_view raw);
/// `raw` as a thumbnail address resolved against the page's base: http(s), at most
/// kMaxAnswerBytes serialized.
std::optional<Url> ThumbnailFrom(const Page& page, std::string_view raw);
/// An ISO 8601 duration ("PT1H2M3.5S", "P1DT2H", "PT90S") in seconds; nothing when malformed,
/// zero, past kMaxDurationSeconds, or in years or months (which have no fixed length).
std::optional<double> ParseIsoDuration(std::string_view text);
/// A plain count of seconds ("120", " 95.5 ") as Open Graph gives it, bounded as above.
std::optional<double> ParseSecondsCount(std::string_view text);

}  // namespace tolvane::resolver::detail
