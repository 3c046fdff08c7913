// The messages between the resolver and a parse worker over one byte stream (a socket, or a
// pair of pipes): a page to
// parse, and what it names. Both ends are this program; lengths are still checked, so that a
// worker that dies mid-message or writes nonsense gives a defined failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "extract/extract.h"

namespace tolvane::resolver::detail {

/// A request as the worker reads it: views into the frame it came in.
struct ParseRequest {
  std::string_view body;
  std::string_view contentType;
  std::string_view page;  ///< the page's serialized address
};

enum class ParseStatus : std::uint8_t { kDone = 0, kResources = 1, kBadRequest = 2 };

struct ParseReply {
  ParseStatus status = ParseStatus::kDone;
  std::uint64_t residentBytes = 0;  ///< the worker's resident memory after the parse
  Extraction extraction;
};

/// The largest page a request carries.
inline constexpr std::size_t kMaxRequestBody = std::size_t{1} << 30;

/// A request frame's pieces around the page's bytes, so that the body is written from where
/// it stands instead of being copied into one message: head, body, tail.
struct RequestFrame {
  std::string head;
  std::string_view body;
  std::string tail;
};
RequestFrame EncodeRequest(std::string_view body, std::string_view contentType,
                           std::string_view page);
std::string EncodeReply(const ParseReply& reply);

/// Nothing when `bytes` is no whole reply, or names an address that is no serialized one.
std::optional<ParseReply> DecodeReply(std::string_view bytes);

/// The worker's end of its channel to the resolver: blocking reads and writes of bytes. The
/// platform's backend makes it (ChannelToResolver in parse_worker_system.h).
class WorkerChannel {
 public:
  virtual ~WorkerChannel() = default;
  /// False on end of stream or an error.
  virtual bool ReadAll(char* data, std::size_t size) = 0;
  virtual bool WriteAll(std::string_view bytes) = 0;
};

/// Whole messages on the worker's end: a length-prefixed frame. False on end of stream, a
/// short frame or an error.
bool ReadFrame(WorkerChannel& channel, std::string& frame, std::size_t maxBytes);
bool WriteFrame(WorkerChannel& channel, std::string_view frame);

/// kTimedOut when the deadline passed first, kFailed when the stream ended or broke.
enum class IoResult { kDone, kTimedOut, kFailed };

/// The resolver's end of a worker's channel: reads and writes that give up at a deadline.
class ResolverChannel {
 public:
  virtual ~ResolverChannel() = default;
  virtual IoResult SendBy(std::string_view bytes,
                          std::chrono::steady_clock::time_point deadline) = 0;
  /// Exactly `size` bytes.
  virtual IoResult ReceiveBy(char* data, std::size_t size,
                             std::chrono::steady_clock::time_point deadline) = 0;
};

/// Whole messages on the resolver's end, by `deadline`.
IoResult WriteRequestBy(ResolverChannel& channel, const RequestFrame& frame,
                        std::chrono::steady_clock::time_point deadline);
IoResult ReadFrameBy(ResolverChannel& channel, std::string& frame, std::size_t maxBytes,
                     std::chrono::steady_clock::time_point deadline);

/// Nothing when `frame` is no whole request; else views into `frame`.
std::optional<ParseRequest> DecodeRequest(std::string_view frame);

}  // namespace tolvane::resolver::detail
