// Character set conversion with the C library's iconv (POSIX only): one RAII descriptor, used
// strictly (all or nothing) or leniently (each byte that does not convert gets a stand-in).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

/// One iconv conversion descriptor from `from` to `to` (iconv names), closed with the object.
/// Not thread-safe: one user at a time.
class Iconv {
 public:
  Iconv(const char* to, const char* from);
  ~Iconv();
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;

  /// False when iconv knows one of the two character sets not.
  [[nodiscard]] bool Valid() const;

  /// `bytes` converted whole, or nothing when any of it does not convert, when it ends inside a
  /// character, or when the descriptor is not valid.
  std::optional<std::string> Strict(std::string_view bytes);

  /// Appends `bytes` converted whole to `out` and gives true; gives false and leaves `out` as
  /// it was when any of it does not convert. Allocates nothing beyond `out`'s growth, for
  /// callers that convert one character at a time.
  bool AppendStrict(std::string_view bytes, std::string& out);

  /// Appends to `out` the stand-in for one input byte that starts no convertible sequence.
  using OnInvalid = std::function<void(unsigned char byte, std::string& out)>;

  /// `bytes` converted; each byte that starts no convertible sequence (or a cut-off one at the
  /// end) is handed to `onInvalid` and the conversion goes on after it. Without a valid
  /// descriptor every byte goes to `onInvalid`.
  std::string Lenient(std::string_view bytes, const OnInvalid& onInvalid);

 private:
  void* cd_;
};

/// `bytes` converted from `from` to `to` with a descriptor of its own; see Iconv::Strict.
std::optional<std::string> ConvertStrict(const char* to, const char* from, std::string_view bytes);

}  // namespace tolvane
