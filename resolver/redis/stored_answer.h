// The outcome of one resolution as Redis holds it: a compact, versioned byte string that any
// instance of the same or a later version reads back, and that a reader refuses whole when it
// is not exactly what a writer makes (a foreign or damaged value is a miss, never an answer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/shared_tier.h"

namespace tolvane::resolver {

/// The fields of an outcome as the service shares them (service/shared_tier.h).
using StoredAnswer = SharedAnswer;

/// The first format: version byte 1, the outcome, a flag byte (bit 0: found), the media
/// kind, then media, form and message, each as a LEB128 length and its bytes. An answer with
/// nothing more (no other candidate, nothing of the page's) is still written so, which every
/// earlier instance reads.
inline constexpr std::uint8_t kStoredAnswerVersion = 1;
/// The same, then what a found answer knows beside its address: the count of other
/// candidates (LEB128) and each one's kind byte and address, the title and the thumbnail
/// (fields, empty for none), a duration flag byte and, when 1, the seconds as 8 bytes of an
/// IEEE double, little-endian.
inline constexpr std::uint8_t kStoredAnswerDetailsVersion = 2;

/// The same, then what the media check saw of the answer: its type (a field), a length flag
/// byte and, when 1, the length as 8 bytes little-endian; the count of headers (LEB128) and
/// each one's name and value fields; the count of variants and for each a flag byte (bit 0:
/// a size, bit 1: a bandwidth), the width and height (LEB128) and the bandwidth (8 bytes) as
/// flagged, and the codecs field; and a live byte (0 not known, 1 no, 2 yes).
inline constexpr std::uint8_t kStoredAnswerFactsVersion = 3;

/// Most headers and variants a stored answer's facts hold.
inline constexpr std::size_t kStoredHeadersMost = 4;

/// Most other candidates a stored answer holds.
inline constexpr std::size_t kStoredOthersMost = 15;

/// Longest field accepted on reading: a media address is capped far below this upstream.
inline constexpr std::size_t kStoredFieldMost = std::size_t{1} << 20;

std::string EncodeAnswer(const StoredAnswer& answer);

/// Nothing for another version, a truncated value, trailing bytes, a field over
/// kStoredFieldMost, unknown flags, or fields a found (or a failed) answer does not have.
std::optional<StoredAnswer> DecodeAnswer(std::string_view bytes);

}  // namespace tolvane::resolver
