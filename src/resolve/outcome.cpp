#include "resolve/outcome.h"

#include "runtime/request_target.h"

namespace tolvane {
namespace {

bool IsHexDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

const ByteText& OutcomeText(Outcome outcome) {
  // Each fits the label's 136 pixels at its 17-pixel height: seven characters at most.
  static const ByteText kFound("\xD7\xB4\xCC\xAC------\xD7\xB4\xCC\xAC");  // 状态------状态
  static const ByteText kEmptyInput("\xC7\xEB\xCF\xC8\xD5\xB3\xCC\xF9\xCD\xF8\xD6\xB7");
  static const ByteText kNoVideo("\xCE\xB4\xD5\xD2\xB5\xBD\xCA\xD3\xC6\xB5\xB5\xD8\xD6\xB7");
  static const ByteText kUnreachable("\xC1\xAC\xB2\xBB\xC9\xCF\xBD\xE2\xCE\xF6\xB7\xFE\xCE\xF1");
  static const ByteText kNoAnswer("\xBD\xE2\xCE\xF6\xB7\xFE\xCE\xF1\xCE\xDE\xCF\xEC\xD3\xA6");
  static const ByteText kRefused("\xCD\xF8\xD6\xB7\xB1\xBB\xBE\xDC\xBE\xF8");
  static const ByteText kRateLimited("\xC7\xEB\xC7\xF3\xCC\xAB\xC6\xB5\xB7\xB1");
  static const ByteText kResolverFailed("\xBD\xE2\xCE\xF6\xB7\xFE\xCE\xF1\xB3\xF6\xB4\xED");
  static const ByteText kBadSettings("\xBD\xE2\xCE\xF6\xC9\xE8\xD6\xC3\xD3\xD0\xCE\xF3");
  static const ByteText kUnsafe("\xCA\xD3\xC6\xB5\xB5\xD8\xD6\xB7\xB2\xBB\xB0\xB2\xC8\xAB");
  switch (outcome) {
    case Outcome::kFound:
      return kFound;
    case Outcome::kEmptyInput:
      return kEmptyInput;  // 请先粘贴网址
    case Outcome::kNoVideo:
      return kNoVideo;  // 未找到视频地址
    case Outcome::kUnreachable:
      return kUnreachable;  // 连不上解析服务
    case Outcome::kNoAnswer:
      return kNoAnswer;  // 解析服务无响应
    case Outcome::kRefused:
      return kRefused;  // 网址被拒绝
    case Outcome::kRateLimited:
      return kRateLimited;  // 请求太频繁
    case Outcome::kResolverFailed:
      return kResolverFailed;  // 解析服务出错
    case Outcome::kBadSettings:
      return kBadSettings;  // 解析设置有误
    case Outcome::kUnsafeAddress:
      return kUnsafe;  // 视频地址不安全
  }
  return kResolverFailed;
}

Outcome JudgeFetch(const FetchResult& fetch, const ByteText& address, bool settingsBroken) {
  if (!address.Empty()) {
    return UnsafeAddress(address).empty() ? Outcome::kFound : Outcome::kUnsafeAddress;
  }
  if (settingsBroken) {
    return Outcome::kBadSettings;
  }
  if (fetch.status == 0) {
    switch (fetch.error) {
      case FetchError::kConnect:
        return Outcome::kUnreachable;
      case FetchError::kTimeout:
        return Outcome::kNoAnswer;
      case FetchError::kBadAddress:
        return Outcome::kRefused;  // the program's own fetch refused what was typed
      case FetchError::kNone:
      case FetchError::kTransfer:
      case FetchError::kCancelled:
        return Outcome::kResolverFailed;
    }
  }
  const int status = fetch.status;
  if (status == 422 || (status >= 200 && status < 300)) {
    return Outcome::kNoVideo;  // a 2xx page without the markers framed no video either
  }
  switch (status) {
    case 400:  // not an address
    case 403:  // an address the resolver does not fetch (a private network, a bad scheme)
    case 413:
    case 414:  // too long
    case 431:
      return Outcome::kRefused;
    case 429:
      return Outcome::kRateLimited;
    default:
      // 5xx, and what a resolver does not answer for a page (404: a wrong prefix).
      return Outcome::kResolverFailed;
  }
}

bool BlankInput(const ByteText& input) {
  for (const char c : input.View()) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      return false;
    }
  }
  return true;
}

std::string_view UnsafeAddress(const ByteText& address) {
  const std::string_view text = address.View();
  if (!IsHttpAddress(text)) {
    return "not an http or https address";
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7F) {
      return "a control byte or white space";
    }
    if (c < 0x80) {
      continue;
    }
    // GBK's two-byte form: a lead byte 0x81-0xFE and a trail byte 0x40-0xFE but 0x7F. A digit
    // after the lead starts one of GB18030's four-byte forms.
    if (c == 0x80 || c == 0xFF || i + 1 >= text.size()) {
      return "a byte that starts no character";
    }
    const auto trail = static_cast<unsigned char>(text[i + 1]);
    if (trail < 0x40 || trail == 0x7F || trail == 0xFF) {
      return "a character outside GBK";
    }
    ++i;
  }
  return {};
}

std::string_view BrokenSettings(const ByteText& cipherText, const ByteText& prefix) {
  std::size_t digits = 0;
  for (const char c : cipherText.View()) {
    if (c == ',') {
      continue;
    }
    if (!IsHexDigit(static_cast<unsigned char>(c))) {
      return "the resolver cipher text is not hexadecimal";
    }
    ++digits;
  }
  if (digits % 2 != 0) {
    return "the resolver cipher text has an odd number of hexadecimal digits";
  }
  if (!IsHttpAddress(prefix.View())) {
    return "the resolver cipher text and key do not decipher to an http or https address "
           "(a wrong key?)";
  }
  for (const char c : prefix.View()) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) {
      return "the resolver cipher text and key decipher to an address with bytes no address "
             "holds (a wrong key?)";
    }
  }
  return {};
}

}  // namespace tolvane
