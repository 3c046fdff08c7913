#include "redis/stored_answer.h"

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
    if (length > kStoredFieldMost || length > bytes_.size()) {
      return std::nullopt;
    }
    std::string field(bytes_.substr(0, length));
    bytes_.remove_prefix(length);
    return field;
  }

  [[nodiscard]] bool AtEnd() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

}  // namespace

std::string EncodeAnswer(const StoredAnswer& answer) {
  std::string out;
  out.reserve(16 + answer.media.size() + answer.form.size() + answer.message.size());
  out += static_cast<char>(kStoredAnswerVersion);
  out += static_cast<char>(answer.outcome);
  out += static_cast<char>(answer.found ? 1 : 0);
  out += static_cast<char>(answer.found ? answer.mediaKind : 0);
  PutField(out, answer.found ? answer.media : std::string_view{});
  PutField(out, answer.found ? answer.form : std::string_view{});
  PutField(out, answer.message);
  return out;
}

std::optional<StoredAnswer> DecodeAnswer(std::string_view bytes) {
  Reader reader(bytes);
  const auto version = reader.Byte();
  const auto outcome = reader.Byte();
  const auto flags = reader.Byte();
  const auto kind = reader.Byte();
  if (!version || *version != kStoredAnswerVersion || !outcome || !flags || (*flags & ~1u) != 0 ||
      !kind) {
    return std::nullopt;
  }
  auto media = reader.Field();
  auto form = reader.Field();
  auto message = reader.Field();
  if (!media || !form || !message || !reader.AtEnd()) {
    return std::nullopt;
  }
  StoredAnswer answer;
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
