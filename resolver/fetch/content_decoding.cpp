#include "fetch/content_decoding.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <new>
#include <string>

namespace tolvane::resolver::fetch_detail {
namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// zlib's window bits: 15 with 32 added reads a gzip or a zlib header; -15 raw deflate, which
// some servers send as "deflate" (RFC 9110 asks for the zlib format).
constexpr int kAnyHeader = 15 + 32;
constexpr int kRaw = -15;

}  // namespace

struct ContentDecoder::State {
  z_stream stream{};
  bool open = false;
  bool deflate = false;
  bool output = false;  // something was decoded: too late to try raw deflate
  bool ended = false;

  bool Open(int bits) {
    if (open) {
      inflateEnd(&stream);
      open = false;
    }
    stream = z_stream{};
    if (inflateInit2(&stream, bits) != Z_OK) {
      return false;
    }
    open = true;
    return true;
  }
  ~State() {
    if (open) {
      inflateEnd(&stream);
    }
  }
};

bool ContentDecoder::Decodes(std::string_view coding) {
  const std::string lower = Lower(coding);
  return lower == "gzip" || lower == "x-gzip" || lower == "deflate";
}

ContentDecoder::ContentDecoder(std::string_view coding) : state_(std::make_unique<State>()) {
  state_->deflate = Lower(coding) == "deflate";
  if (!state_->Open(kAnyHeader)) {
    throw std::bad_alloc();
  }
}

ContentDecoder::~ContentDecoder() = default;

ContentDecoder::Step ContentDecoder::Feed(std::string_view coded, const Take& take) {
  State& s = *state_;
  if (coded.empty()) {
    return Step::kMore;
  }
  if (s.ended) {
    return Step::kBroken;  // bytes after the end of the coded data
  }
  std::array<unsigned char, 16 * 1024> out{};
  // zlib's input is not const in its interface; it does not write to it.
  s.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  s.stream.avail_in = static_cast<uInt>(coded.size());
  while (s.stream.avail_in > 0) {
    s.stream.next_out = out.data();
    s.stream.avail_out = static_cast<uInt>(out.size());
    const int code = inflate(&s.stream, Z_NO_FLUSH);
    if (code == Z_DATA_ERROR && s.deflate && !s.output) {
      // Not the zlib format: raw deflate from the start.
      if (!s.Open(kRaw)) {
        throw std::bad_alloc();
      }
      s.deflate = false;
      s.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
      s.stream.avail_in = static_cast<uInt>(coded.size());
      continue;
    }
    if (code == Z_MEM_ERROR) {
      throw std::bad_alloc();
    }
    if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
      return Step::kBroken;
    }
    const std::size_t made = out.size() - s.stream.avail_out;
    if (made > 0) {
      s.output = true;
      if (!take(std::string_view(reinterpret_cast<const char*>(out.data()), made))) {
        return Step::kStopped;
      }
    }
    if (code == Z_STREAM_END) {
      s.ended = true;
      return s.stream.avail_in > 0 ? Step::kBroken : Step::kMore;
    }
    if (code == Z_BUF_ERROR && made == 0) {
      break;  // needs more input
    }
  }
  return Step::kMore;
}

}  // namespace tolvane::resolver::fetch_detail
