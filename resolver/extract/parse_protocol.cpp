/*
 * Turns parse requests and replies into flat byte strings and back, and moves them over a stream
 * as length-prefixed frames. Numbers take eight bytes, low byte first, and text is its length
 * followed by its bytes, with no tags or padding, so each decoder must read fields in exactly the
 * order its encoder writes them. A request goes from EncodeRequest through WriteRequestBy to
 * ReadFrame and DecodeRequest; a reply goes from EncodeReply through WriteFrame to ReadFrameBy and
 * DecodeReply. Decoders take the frame without its outer length and refuse it whole at the first
 * bad field.
 */
#include "extract/parse_protocol.h"

#include <bit>
#include <cmath>

namespace tolvane::resolver::detail {
namespace {

// Byte limit for the content type and for the page address, each on its own: 65536 bytes pass,
// 65537 refuse the request.
constexpr std::size_t kMaxShort = 65536;
constexpr std::uint32_t kMaxFrames = 64;

void PutU64(std::string& out, std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) {
    // Shifting fixes the byte order whatever the host's own is: 258 becomes 2, 1 and then six
    // zeros.
    bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  out.append(bytes, 8);
}

void PutString(std::string& out, std::string_view text) {
  PutU64(out, text.size());
  out.append(text);
}

// A cursor over bytes it doesn't own: each successful read drops what it took from the front, so
// views it hands out last only as long as the underlying buffer.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::optional<std::uint64_t> U64() {
    if (bytes_.size() < 8) {
      return std::nullopt;
    }
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
      // Starts at the highest byte, undoing PutU64. The cast to unsigned char keeps a byte of 0x80
      // or more from being sign-extended over the bits already gathered.
      value = (value << 8) | static_cast<unsigned char>(bytes_[static_cast<std::size_t>(i)]);
    }
    bytes_.remove_prefix(8);
    return value;
  }

  std::optional<std::string_view> View(std::size_t maxBytes) {
    const auto size = U64();
    // The length is compared with what remains before anything is cut, since substr would silently
    // shorten an overlong request and remove_prefix past the end is undefined. On refusal the
    // eight length bytes are already consumed, so the reader can't be used to retry the field.
    if (!size || *size > maxBytes || *size > bytes_.size()) {
      return std::nullopt;
    }
    const std::string_view text = bytes_.substr(0, *size);
    bytes_.remove_prefix(*size);
    return text;
  }

  std::optional<std::string> String(std::size_t maxBytes) {
    const auto text = View(maxBytes);
    return text ? std::optional<std::string>(*text) : std::nullopt;
  }

  [[nodiscard]] bool AtEnd() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

// A serialized address as the worker wrote it: it must read back as itself.
std::optional<Url> AddressFrom(Reader& reader) {
  const auto href = reader.String(kMaxAnswerBytes);
  if (!href) {
    return std::nullopt;
  }
  auto url = ParseUrl(*href);
  if (!url || url->href != *href) {
    return std::nullopt;
  }
  return url;
}

// Reads the outer length straight from a raw header; the caller must have filled all eight bytes.
std::uint64_t FrameLength(const char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

}  // namespace

RequestFrame EncodeRequest(std::string_view body, std::string_view contentType,
                           std::string_view page) {
  RequestFrame frame;
  std::string tail;
  PutString(tail, contentType);
  PutString(tail, page);
  // The outer length counts the body's own length field but not itself. With a 10-byte body, a
  // 9-byte type and a 20-byte page, the tail is 8 + 9 + 8 + 20 = 45, so this writes 8 + 10 + 45 =
  // 63 and 71 bytes are sent in all.
  PutU64(frame.head, 8 + body.size() + tail.size());
  PutU64(frame.head, body.size());
  // Only a view is kept, so the caller's body must outlive the sending of the frame.
  frame.body = body;
  frame.tail = std::move(tail);
  return frame;
}

std::optional<ParseRequest> DecodeRequest(std::string_view frame) {
  Reader reader(frame);
  const auto body = reader.View(kMaxRequestBody);
  const auto type = reader.View(kMaxShort);
  const auto page = reader.View(kMaxShort);
  if (!body || !type || !page || !reader.AtEnd()) {
    return std::nullopt;
  }
  return ParseRequest{*body, *type, *page};
}

// Optional parts are preceded by a 0 or 1 and lists by their count. A reply with nothing found,
// empty lists, an empty title and no thumbnail or duration is eight numbers, 64 bytes.
std::string EncodeReply(const ParseReply& reply) {
  std::string out;
  PutU64(out, static_cast<std::uint64_t>(reply.status));
  PutU64(out, reply.residentBytes);
  const auto& found = reply.extraction.found;
  PutU64(out, found ? 1 : 0);
  if (found) {
    PutString(out, found->media.href);
    PutU64(out, static_cast<std::uint64_t>(found->kind));
    PutString(out, found->form);
  }
  PutU64(out, reply.extraction.frames.size());
  for (const Url& frame : reply.extraction.frames) {
    PutString(out, frame.href);
  }
  PutU64(out, reply.extraction.candidates.size());
  for (const Candidate& candidate : reply.extraction.candidates) {
    PutString(out, candidate.media.href);
    PutU64(out, static_cast<std::uint64_t>(candidate.kind));
    PutString(out, candidate.form);
  }
  const PageDetails& details = reply.extraction.details;
  PutString(out, details.title);
  PutU64(out, details.thumbnail ? 1 : 0);
  if (details.thumbnail) {
    PutString(out, details.thumbnail->href);
  }
  PutU64(out, details.duration ? 1 : 0);
  if (details.duration) {
    // The double travels as its exact bit pattern, so no rounding happens on the way.
    PutU64(out, std::bit_cast<std::uint64_t>(*details.duration));
  }
  return out;
}

std::optional<ParseReply> DecodeReply(std::string_view bytes) {
  Reader reader(bytes);
  ParseReply reply;
  const auto status = reader.U64();
  const auto resident = reader.U64();
  const auto hasFound = reader.U64();
  // The range is checked before the cast below, so the status is one of the three enumerators.
  if (!status || *status > 2 || !resident || !hasFound || *hasFound > 1) {
    return std::nullopt;
  }
  reply.status = static_cast<ParseStatus>(*status);
  reply.residentBytes = *resident;
  if (*hasFound == 1) {
    auto media = AddressFrom(reader);
    const auto kind = reader.U64();
    auto form = reader.String(64);
    if (!media || !kind || *kind > 2 || !form) {
      return std::nullopt;
    }
    reply.extraction.found = Found{std::move(*media), static_cast<MediaKind>(*kind), *form};
  }
  const auto frames = reader.U64();
  // Checked before the loop; a count of 65 refuses the whole reply instead of dropping the extra
  // frame.
  if (!frames || *frames > kMaxFrames) {
    return std::nullopt;
  }
  for (std::uint64_t i = 0; i < *frames; ++i) {
    auto frame = AddressFrom(reader);
    if (!frame) {
      return std::nullopt;
    }
    reply.extraction.frames.push_back(std::move(*frame));
  }
  const auto candidates = reader.U64();
  if (!candidates || *candidates > kMaxCandidates) {
    return std::nullopt;
  }
  for (std::uint64_t i = 0; i < *candidates; ++i) {
    auto media = AddressFrom(reader);
    const auto kind = reader.U64();
    auto form = reader.String(64);
    if (!media || !kind || *kind > 2 || !form) {
      return std::nullopt;
    }
    reply.extraction.candidates.push_back(
        {std::move(*media), static_cast<MediaKind>(*kind), std::move(*form)});
  }
  PageDetails& details = reply.extraction.details;
  auto title = reader.String(kMaxTitleBytes);
  const auto hasThumbnail = reader.U64();
  if (!title || !IsUtf8(*title) || !hasThumbnail || *hasThumbnail > 1) {
    return std::nullopt;
  }
  details.title = std::move(*title);
  if (*hasThumbnail == 1) {
    details.thumbnail = AddressFrom(reader);
    if (!details.thumbnail) {
      return std::nullopt;
    }
  }
  const auto hasDuration = reader.U64();
  if (!hasDuration || *hasDuration > 1) {
    return std::nullopt;
  }
  if (*hasDuration == 1) {
    const auto bits = reader.U64();
    if (!bits) {
      return std::nullopt;
    }
    const double seconds = std::bit_cast<double>(*bits);
    // NaN compares false with both bounds, so the isfinite test is what rejects it.
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > kMaxDurationSeconds) {
      return std::nullopt;
    }
    details.duration = seconds;
  }
  // Leftover bytes mean the two ends disagree on the layout, so the reply is refused even though
  // every field was read.
  if (!reader.AtEnd()) {
    return std::nullopt;
  }
  return reply;
}

bool ReadFrame(WorkerChannel& channel, std::string& frame, std::size_t maxBytes) {
  char header[8];
  if (!channel.ReadAll(header, sizeof header)) {
    return false;
  }
  const std::uint64_t length = FrameLength(header);
  // Tested before the resize, so a nonsense length can't trigger a huge allocation.
  if (length > maxBytes) {
    return false;
  }
  frame.resize(length);
  return channel.ReadAll(frame.data(), frame.size());
}

bool WriteFrame(WorkerChannel& channel, std::string_view frame) {
  std::string header;
  PutU64(header, frame.size());
  return channel.WriteAll(header) && channel.WriteAll(frame);
}

IoResult WriteRequestBy(ResolverChannel& channel, const RequestFrame& frame,
                        std::chrono::steady_clock::time_point deadline) {
  for (const std::string_view part :
       {std::string_view(frame.head), frame.body, std::string_view(frame.tail)}) {
    // All three parts share one fixed deadline. Stopping early can leave a partial frame on the
    // stream, which has no marker from which a reader could find the next frame.
    if (const IoResult sent = channel.SendBy(part, deadline); sent != IoResult::kDone) {
      return sent;
    }
  }
  return IoResult::kDone;
}

IoResult ReadFrameBy(ResolverChannel& channel, std::string& frame, std::size_t maxBytes,
                     std::chrono::steady_clock::time_point deadline) {
  char header[8];
  if (const IoResult got = channel.ReceiveBy(header, sizeof header, deadline);
      got != IoResult::kDone) {
    return got;
  }
  const std::uint64_t length = FrameLength(header);
  if (length > maxBytes) {
    return IoResult::kFailed;
  }
  frame.resize(length);
  // Waits only for whatever time the header left over. If this fails, the frame already has its
  // full size but its contents aren't a message.
  return channel.ReceiveBy(frame.data(), frame.size(), deadline);
}

}  // namespace tolvane::resolver::detail
