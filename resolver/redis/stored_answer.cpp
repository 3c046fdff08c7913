/*
 * Turns an answer into a byte string and back, accepting on the way in only the form the encoder
 * itself produces. EncodeAnswer picks the lowest of three versions that can carry what the answer
 * holds, then appends the base fields, the details and the facts in that order. DecodeAnswer walks
 * the same order with a Reader that consumes the input from the front, and gives up on the whole
 * value at the first byte that does not fit. The Put functions and the Reader's methods mirror
 * each other, so a change to the layout has to be made on both sides and under a new version.
 */
#include "redis/stored_answer.h"

#include <bit>

namespace tolvane::resolver {
namespace {

// Seven bits a byte, lowest first, the high bit set while more follow: 300 becomes 0xAC 0x02. The
// loop tests at its end so that zero still writes one byte.
void PutLength(std::string& out, std::size_t length) {
  do {
    auto byte = static_cast<std::uint8_t>(length & 0x7f);
    length >>= 7;
    if (length != 0) {
      byte |= 0x80;
    }
    out += static_cast<char>(byte);
  } while (length != 0);
}

void PutField(std::string& out, std::string_view field) {
  PutLength(out, field.size());
  out += field;
}

// Shifting rather than copying memory fixes the order as lowest byte first, whatever the machine's
// own byte order.
void PutEight(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

void PutFacts(std::string& out, const MediaFacts& facts) {
  PutField(out, facts.contentType);
  out += static_cast<char>(facts.length ? 1 : 0);
  if (facts.length) {
    PutEight(out, *facts.length);
  }
  PutLength(out, facts.headers.size());
  for (const auto& [name, value] : facts.headers) {
    PutField(out, name);
    PutField(out, value);
  }
  PutLength(out, facts.stream.variants.size());
  for (const StreamVariant& variant : facts.stream.variants) {
    // A size is stored only as a pair; a variant that knows just its width or just its height is
    // written as having none.
    const bool sized = variant.width && variant.height;
    out += static_cast<char>((sized ? 1 : 0) | (variant.bandwidth ? 2 : 0));
    if (sized) {
      PutLength(out, *variant.width);
      PutLength(out, *variant.height);
    }
    if (variant.bandwidth) {
      PutEight(out, *variant.bandwidth);
    }
    PutField(out, variant.codecs);
  }
  out += static_cast<char>(!facts.stream.live ? 0 : (*facts.stream.live ? 2 : 1));
}

// A cursor over bytes owned by the caller, which must outlive it. Each read either consumes what
// it returns or yields nothing; after a failure the position has no meaning, so callers abandon
// the whole value.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::optional<std::uint8_t> Byte() {
    if (bytes_.empty()) {
      return std::nullopt;
    }
    const auto byte = static_cast<std::uint8_t>(bytes_.front());
    bytes_.remove_prefix(1);
    return byte;
  }

  std::optional<std::string> Field() {
    const auto length = Length();
    // Compared with what is left before anything is copied: substr would silently shorten a
    // truncated field, and a false length must not cause a large allocation.
    if (!length || *length > kStoredFieldMost || *length > bytes_.size()) {
      return std::nullopt;
    }
    std::string field(bytes_.substr(0, *length));
    bytes_.remove_prefix(*length);
    return field;
  }

  std::optional<std::uint64_t> Eight() {
    if (bytes_.size() < 8) {
      return std::nullopt;
    }
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
      value = (value << 8) | static_cast<std::uint8_t>(bytes_[static_cast<std::size_t>(i)]);
    }
    bytes_.remove_prefix(8);
    return value;
  }

  std::optional<std::size_t> Length() {
    std::size_t length = 0;
    for (unsigned shift = 0;; shift += 7) {
      const auto byte = Byte();
      // The shifts 0, 7, 14 and 21 are allowed, so a length has at most four bytes and reaches at
      // most 268435455; a fifth byte is refused.
      if (!byte || shift > 21) {
        return std::nullopt;  // truncated, or longer than any field we take
      }
      length |= static_cast<std::size_t>(*byte & 0x7f) << shift;
      if ((*byte & 0x80) == 0) {
        // The shortest form only: a padded length would give one answer two encodings.
        if (shift > 0 && *byte == 0) {
          return std::nullopt;
        }
        break;
      }
    }
    return length;
  }

  [[nodiscard]] bool AtEnd() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

// The facts block as PutFacts writes it, held to the bounds the service gives them.
std::optional<MediaFacts> ReadFacts(Reader& reader) {
  MediaFacts facts;
  auto type = reader.Field();
  const auto hasLength = reader.Byte();
  if (!type || !hasLength || *hasLength > 1) {
    return std::nullopt;
  }
  facts.contentType = std::move(*type);
  if (*hasLength == 1) {
    const auto length = reader.Eight();
    if (!length) {
      return std::nullopt;
    }
    facts.length = *length;
  }
  const auto headers = reader.Length();
  if (!headers || *headers > kStoredHeadersMost) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < *headers; ++i) {
    auto name = reader.Field();
    auto value = reader.Field();
    // An empty value is allowed, an empty name is not.
    if (!name || !value || name->empty()) {
      return std::nullopt;
    }
    facts.headers.emplace_back(std::move(*name), std::move(*value));
  }
  const auto variants = reader.Length();
  if (!variants || *variants > kMaxStreamVariants) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < *variants; ++i) {
    StreamVariant variant;
    const auto flags = reader.Byte();
    // Bits beyond the two known ones are refused, since the data they announce could not be
    // skipped.
    if (!flags || (*flags & ~3u) != 0) {
      return std::nullopt;
    }
    if ((*flags & 1u) != 0) {
      const auto width = reader.Length();
      const auto height = reader.Length();
      if (!width || !height || *width == 0 || *height == 0 || *width > 16384 || *height > 16384) {
        return std::nullopt;
      }
      variant.width = static_cast<std::uint32_t>(*width);
      variant.height = static_cast<std::uint32_t>(*height);
    }
    if ((*flags & 2u) != 0) {
      const auto bandwidth = reader.Eight();
      if (!bandwidth) {
        return std::nullopt;
      }
      variant.bandwidth = *bandwidth;
    }
    auto codecs = reader.Field();
    // Field has already applied the general limit; codecs have their own.
    if (!codecs || codecs->size() > kMaxCodecsBytes) {
      return std::nullopt;
    }
    variant.codecs = std::move(*codecs);
    facts.stream.variants.push_back(std::move(variant));
  }
  const auto live = reader.Byte();
  if (!live || *live > 2) {
    return std::nullopt;
  }
  // Zero leaves the value unset, which differs from a known "no".
  if (*live != 0) {
    facts.stream.live = *live == 2;
  }
  return facts;
}

}  // namespace

std::string EncodeAnswer(const StoredAnswer& answer) {
  std::string out;
  out.reserve(16 + answer.media.size() + answer.form.size() + answer.message.size());
  const bool facts = answer.found && answer.facts.has_value();
  // Facts imply the details block, even if it is empty, because version 3 places its facts after
  // it. A found answer with only a title gets version 2; one with only facts gets version 3, with
  // zero others, empty fields and no duration.
  const bool details = facts || (answer.found && (!answer.others.empty() || !answer.title.empty() ||
                                                  !answer.thumbnail.empty() || answer.duration));
  out += static_cast<char>(facts     ? kStoredAnswerFactsVersion
                           : details ? kStoredAnswerDetailsVersion
                                     : kStoredAnswerVersion);
  out += static_cast<char>(answer.outcome);
  out += static_cast<char>(answer.found ? 1 : 0);
  // For an answer not found, the kind, media and form are blanked whatever the struct holds, since
  // DecodeAnswer refuses such an answer with any of them set. The message is kept in both cases.
  out += static_cast<char>(answer.found ? answer.mediaKind : 0);
  PutField(out, answer.found ? answer.media : std::string_view{});
  PutField(out, answer.found ? answer.form : std::string_view{});
  PutField(out, answer.message);
  if (details) {
    PutLength(out, answer.others.size());
    for (const auto& [kind, media] : answer.others) {
      out += static_cast<char>(kind);
      PutField(out, media);
    }
    PutField(out, answer.title);
    PutField(out, answer.thumbnail);
    out += static_cast<char>(answer.duration ? 1 : 0);
    if (answer.duration) {
      PutEight(out, std::bit_cast<std::uint64_t>(*answer.duration));
    }
  }
  if (facts) {
    PutFacts(out, *answer.facts);
  }
  return out;
}

std::optional<StoredAnswer> DecodeAnswer(std::string_view bytes) {
  Reader reader(bytes);
  const auto version = reader.Byte();
  const auto outcome = reader.Byte();
  const auto flags = reader.Byte();
  const auto kind = reader.Byte();
  // The versions are consecutive and each extends the one before, so a range check suffices here
  // and later blocks are chosen by comparison.
  if (!version || *version < kStoredAnswerVersion || *version > kStoredAnswerFactsVersion ||
      !outcome || !flags || (*flags & ~1u) != 0 || !kind) {
    return std::nullopt;
  }
  auto media = reader.Field();
  auto form = reader.Field();
  auto message = reader.Field();
  if (!media || !form || !message) {
    return std::nullopt;
  }
  StoredAnswer answer;
  if (*version >= kStoredAnswerDetailsVersion) {
    // Only a found answer has these, and a writer gives this version only when it has some.
    const auto others = reader.Length();
    if ((*flags & 1u) == 0 || !others || *others > kStoredOthersMost) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < *others; ++i) {
      const auto otherKind = reader.Byte();
      auto other = reader.Field();
      if (!otherKind || !other || other->empty()) {
        return std::nullopt;
      }
      answer.others.emplace_back(*otherKind, std::move(*other));
    }
    auto title = reader.Field();
    auto thumbnail = reader.Field();
    const auto hasDuration = reader.Byte();
    if (!title || !thumbnail || !hasDuration || *hasDuration > 1) {
      return std::nullopt;
    }
    if (*hasDuration == 1) {
      const auto bits = reader.Eight();
      if (!bits) {
        return std::nullopt;
      }
      answer.duration = std::bit_cast<double>(*bits);
    }
    // Version 2 with nothing in its details is refused, as the encoder writes that answer as
    // version 1. Version 3 is exempt: its facts may be all it adds. A duration of zero seconds
    // still counts as present.
    if (*version == kStoredAnswerDetailsVersion && answer.others.empty() && title->empty() &&
        thumbnail->empty() && !answer.duration) {
      return std::nullopt;
    }
    if (*version == kStoredAnswerFactsVersion) {
      answer.facts = ReadFacts(reader);
      if (!answer.facts) {
        return std::nullopt;
      }
    }
    // Moved only after the emptiness test above, which reads both.
    answer.title = std::move(*title);
    answer.thumbnail = std::move(*thumbnail);
  }
  // Checked after the last block of whichever version was read, so a version 1 value followed by
  // details is refused too.
  if (!reader.AtEnd()) {
    return std::nullopt;
  }
  answer.outcome = *outcome;
  answer.found = (*flags & 1u) != 0;
  // A found answer needs a media address but may have an empty form; one not found must have
  // neither, and kind 0, matching what EncodeAnswer blanks.
  if (answer.found ? media->empty() : (!media->empty() || !form->empty() || *kind != 0)) {
    return std::nullopt;
  }
  answer.mediaKind = *kind;
  answer.media = std::move(*media);
  answer.form = std::move(*form);
  answer.message = std::move(*message);
  return answer;
}

}  // namespace tolvane::resolver
