#include "redis/stored_answer.h"

#include <bit>

namespace tolvane::resolver {
namespace {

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

}  // namespace

std::string EncodeAnswer(const StoredAnswer& answer) {
  std::string out;
  out.reserve(16 + answer.media.size() + answer.form.size() + answer.message.size());
  const bool details = answer.found && (!answer.others.empty() || !answer.title.empty() ||
                                        !answer.thumbnail.empty() || answer.duration);
  out += static_cast<char>(details ? kStoredAnswerDetailsVersion : kStoredAnswerVersion);
  out += static_cast<char>(answer.outcome);
  out += static_cast<char>(answer.found ? 1 : 0);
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
      const auto bits = std::bit_cast<std::uint64_t>(*answer.duration);
      for (int i = 0; i < 8; ++i) {
        out += static_cast<char>((bits >> (8 * i)) & 0xFF);
      }
    }
  }
  return out;
}

std::optional<StoredAnswer> DecodeAnswer(std::string_view bytes) {
  Reader reader(bytes);
  const auto version = reader.Byte();
  const auto outcome = reader.Byte();
  const auto flags = reader.Byte();
  const auto kind = reader.Byte();
  if (!version || (*version != kStoredAnswerVersion && *version != kStoredAnswerDetailsVersion) ||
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
  if (*version == kStoredAnswerDetailsVersion) {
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
    if (answer.others.empty() && title->empty() && thumbnail->empty() && !answer.duration) {
      return std::nullopt;
    }
    answer.title = std::move(*title);
    answer.thumbnail = std::move(*thumbnail);
  }
  if (!reader.AtEnd()) {
    return std::nullopt;
  }
  answer.outcome = *outcome;
  answer.found = (*flags & 1u) != 0;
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
