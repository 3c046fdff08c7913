// What one resolve command ended with, judged from the input, the settings and the fetch, and
// the text 透明标签1 shows for it once the countdown is over.
#pragma once

#include <string_view>

#include "runtime/byte_text.h"
#include "runtime/services.h"

namespace tolvane {

enum class Outcome {
  kFound,           ///< an address was cut out of the page: it is shown and on the clipboard
  kEmptyInput,      ///< 编辑框1 held nothing but white space: nothing was asked
  kNoVideo,         ///< the resolver found no video on the page (422), or its page framed none
  kUnreachable,     ///< nothing answered at the resolver's address
  kNoAnswer,        ///< the resolver took the connection and did not answer in time
  kRefused,         ///< the resolver refused the address (400, 403, 413, 414, 431)
  kRateLimited,     ///< the resolver asks this user to wait (429)
  kResolverFailed,  ///< the resolver failed (5xx), or answered what no resolver answers (404)
  kBadSettings,     ///< the resolver settings do not decipher to an http or https address
  kUnsafeAddress,   ///< the framed address is not one that may be pasted (UnsafeAddress)
};

/// The label's final text for `outcome`, GB18030: "状态------状态" for kFound; a few words on
/// what happened for the others.
const ByteText& OutcomeText(Outcome outcome);

/// The outcome of a fetch of the resolver's page: `address` is what the markers framed in its
/// body (maybe empty). `settingsBroken` says the prefix was not an http or https address, which
/// is the more useful thing to say when nothing came back.
Outcome JudgeFetch(const FetchResult& fetch, const ByteText& address, bool settingsBroken);

/// True for input that holds nothing but spaces, tabs and line ends.
bool BlankInput(const ByteText& input);

/// Why an address cut out of a page must not reach the result field and the clipboard, where
/// the user pastes it into a terminal or a player: it is not an http or https address, or it
/// holds a control byte (C0, DEL), white space, or a character outside GBK's two-byte range
/// (GB18030's four-byte forms, which are where the C1 controls and the bidirectional controls
/// such as U+202E lie), or a lead byte without its trail. Empty when it may be shown.
std::string_view UnsafeAddress(const ByteText& address);

/// Why the resolver settings are broken, for the one line the click writes on stderr; empty
/// when `cipherText` is hexadecimal (commas aside, an even count of digits) and `prefix`, what
/// it deciphers to, is a printable http or https address.
std::string_view BrokenSettings(const ByteText& cipherText, const ByteText& prefix);

}  // namespace tolvane
