#include "convert_iconv.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <memory>

namespace tolvane {
namespace {

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

}  // namespace

std::optional<std::string> ConvertStrict(const char* to, const char* from, std::string_view bytes) {
  const iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return std::nullopt;
  }
  const std::unique_ptr<void, IconvCloser> closer(cd);
  std::string in(bytes);  // iconv wants a mutable input pointer
  char* inPtr = in.data();
  std::size_t inLeft = in.size();
  std::string out;
  std::array<char, 16384> chunk{};
  for (;;) {
    char* outPtr = chunk.data();
    std::size_t outLeft = chunk.size();
    // A final call without input flushes a stateful encoding's shift sequence.
    const std::size_t done = inLeft > 0 ? iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft)
                                        : iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    out.append(chunk.data(), chunk.size() - outLeft);
    if (done != static_cast<std::size_t>(-1)) {
      if (inLeft == 0 && inPtr != nullptr) {
        inPtr = nullptr;  // input done: one more round to flush
        continue;
      }
      return out;
    }
    if (errno != E2BIG) {
      return std::nullopt;  // EILSEQ or EINVAL: not the whole text converts
    }
  }
}

}  // namespace tolvane
