// The outcome of one resolution as Redis holds it: a compact, versioned byte string that any
// instance of the same or a later version reads back, and that a reader refuses whole when it
// is not exactly what a writer makes (a foreign or damaged value is a miss, never an answer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::resolver {

/// The fields of an outcome, as plain values: the service maps its own types onto them.
struct StoredAnswer {
  std::uint8_t outcome = 0;  ///< the outcome kind's number (0: found)
  bool found = false;
  std::uint8_t mediaKind = 0;  ///< when found: file, hls, dash as numbered by the service
  std::string media;           ///< when found: the media address, serialized
  std::string form;            ///< when found: which form of the page named it
  std::string message;         ///< for a failure: its sentence
};

/// The current format: version byte 1, the outcome, a flag byte (bit 0: found), the media
/// kind, then media, form and message, each as a LEB128 length and its bytes.
inline constexpr std::uint8_t kStoredAnswerVersion = 1;

/// Longest field accepted on reading: a media address is capped far below this upstream.
inline constexpr std::size_t kStoredFieldMost = std::size_t{1} << 20;

std::string EncodeAnswer(const StoredAnswer& answer);

/// Nothing for another version, a truncated value, trailing bytes, a field over
/// kStoredFieldMost, unknown flags, or fields a found (or a failed) answer does not have.
std::optional<StoredAnswer> DecodeAnswer(std::string_view bytes);

}  // namespace tolvane::resolver
