// Undoing a response's gzip or deflate content coding, for an HTTP client that cannot do it
// itself: WinHTTP before Windows 8.1 and under Wine 8 refuses WINHTTP_OPTION_DECOMPRESSION.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace tolvane::resolver::fetch_detail {

class ContentDecoder {
 public:
  /// Receives decoded bytes; false stops the decoding (the caller has what it needs).
  using Take = std::function<bool(std::string_view)>;

  /// True for the codings this decodes: gzip, x-gzip, deflate (any case).
  static bool Decodes(std::string_view coding);

  explicit ContentDecoder(std::string_view coding);
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  enum class Step { kMore, kStopped, kBroken };
  /// Decodes the next coded bytes, handing what they decode to as it goes. kStopped once
  /// `take` said so; kBroken for data that is no such coding (or trails after its end).
  Step Feed(std::string_view coded, const Take& take);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvane::resolver::fetch_detail
