#include "convert_iconv.h"

#include <iconv.h>

#include <array>
#include <cerrno>

namespace tolvane {
namespace {

iconv_t Descriptor(void* cd) {
  return static_cast<iconv_t>(cd);
}

const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);

}  // namespace

Iconv::Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}

Iconv::~Iconv() {
  if (Valid()) {
    iconv_close(Descriptor(cd_));
  }
}

bool Iconv::Valid() const {
  return Descriptor(cd_) != kInvalid;
}

bool Iconv::AppendStrict(std::string_view bytes, std::string& out) {
  if (!Valid()) {
    return false;
  }
  // Every conversion ends in the initial shift state (the flush below, or the reset on
  // failure), so none is needed first: one iconv call fewer per character for the GTK text.
  const iconv_t cd = Descriptor(cd_);
  const std::size_t before = out.size();
  // POSIX declares iconv's input as char** for history's sake; it never writes through it.
  char* inPtr = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  std::array<char, 256> chunk;  // NOLINT(cppcoreguidelines-pro-type-member-init): written first
  for (bool flushed = false; !flushed;) {
    char* outPtr = chunk.data();
    std::size_t outLeft = chunk.size();
    std::size_t done = 0;
    if (inLeft > 0) {
      done = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    } else {
      // A final call without input flushes a stateful encoding's shift sequence.
      done = iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
      flushed = done != static_cast<std::size_t>(-1);
    }
    out.append(chunk.data(), chunk.size() - outLeft);
    if (done == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out.resize(before);  // EILSEQ, or EINVAL for a sequence cut off by the end
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      return false;
    }
  }
  return true;
}

std::string Iconv::Lenient(std::string_view bytes, const OnInvalid& onInvalid) {
  std::string out;
  if (!Valid()) {
    for (const char c : bytes) {
      onInvalid(static_cast<unsigned char>(c), out);
    }
    return out;
  }
  const iconv_t cd = Descriptor(cd_);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a fresh shift state for every text
  std::string in(bytes);                          // iconv wants a mutable input pointer
  char* inPtr = in.data();
  std::size_t inLeft = in.size();
  out.reserve(in.size());
  // Not zeroed: iconv writes what is read back, and callers convert one character at a time.
  std::array<char, 16384> chunk;  // NOLINT(cppcoreguidelines-pro-type-member-init)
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
    if (errno == E2BIG) {
      continue;
    }
    // EILSEQ, or EINVAL for a sequence cut off by the end: the stand-in for its first byte,
    // then on after it with the shift state reset.
    onInvalid(static_cast<unsigned char>(*inPtr), out);
    ++inPtr;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (inLeft == 0) {
      return out;
    }
  }
}

}  // namespace tolvane
