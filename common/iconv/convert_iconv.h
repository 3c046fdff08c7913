// Character set conversion under iconv's names: one RAII converter, used strictly (all or
// nothing) or leniently (each byte that does not convert gets a stand-in). On POSIX it is the C
// library's iconv (convert_iconv.cpp); on Windows (convert_win32.cpp) the names map to the
// system's code pages, with GB18030 from the shared tables and UTF-8, UTF-16 and ISO-2022-JP
// read by hand, and a name it cannot map gives an invalid converter as iconv_open would.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

/// One conversion from `from` to `to` (iconv names, in any case), released with the object.
/// Not thread-safe: one user at a time.
class Iconv {
 public:
  Iconv(const char* to, const char* from);
  ~Iconv();
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;

  /// False when one of the two character sets is unknown (to iconv, or on Windows to the
  /// backend's name table or the system).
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
