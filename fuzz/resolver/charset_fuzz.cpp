// Charset detection and decoding of arbitrary bodies: the result is always UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "extract/charset.h"
#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The first line is the Content-Type header, the rest the body.
  const std::size_t nl = input.find('\n');
  const std::string contentType = nl == std::string::npos ? "" : input.substr(0, nl);
  const std::string body = nl == std::string::npos ? input : input.substr(nl + 1);
  const std::string encoding = tolvane::resolver::DetectEncoding(contentType, body);
  if (encoding.empty()) std::abort();
  if (!tolvane::resolver::IsUtf8(tolvane::resolver::DecodeToUtf8(body, encoding))) std::abort();
  return 0;
}
