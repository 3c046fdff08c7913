#include "platform/win32/clipboard_win32.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "platform/win32/text_win32.h"

namespace tolvane::win32 {
namespace {

// A movable block with `size` bytes of `data`; null when it cannot be had. The clipboard owns
// the block once SetClipboardData has taken it.
HGLOBAL MovableBlock(const void* data, std::size_t size) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  if (block == nullptr) {
    return nullptr;
  }
  void* bytes = GlobalLock(block);
  if (bytes == nullptr) {
    GlobalFree(block);
    return nullptr;
  }
  std::memcpy(bytes, data, size);
  GlobalUnlock(block);
  return block;
}

bool Place(UINT format, HGLOBAL block) {
  if (block == nullptr) {
    return false;
  }
  if (SetClipboardData(format, block) == nullptr) {
    GlobalFree(block);
    return false;
  }
  return true;
}

class OpenedClipboard {
 public:
  OpenedClipboard() : open_(OpenClipboard(nullptr) != 0) {}
  ~OpenedClipboard() {
    if (open_) {
      CloseClipboard();
    }
  }
  OpenedClipboard(const OpenedClipboard&) = delete;
  OpenedClipboard& operator=(const OpenedClipboard&) = delete;
  [[nodiscard]] bool IsOpen() const { return open_; }

 private:
  bool open_;
};

}  // namespace

bool NativeClipboard::SetClipboardText(const ByteText& text) {
  // The UTF-16 form carries no escapes of bytes that are not GB18030: those show as U+FFFD.
  std::wstring wide = FromGb18030(text.View());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    if (wide[i] >= 0xD800 && wide[i] <= 0xDBFF) {
      ++i;  // a four-byte character's pair
    } else if (wide[i] >= 0xDC80 && wide[i] <= 0xDCFF) {
      wide[i] = 0xFFFD;
    }
  }
  const OpenedClipboard clipboard;
  if (!clipboard.IsOpen()) {
    return false;
  }
  EmptyClipboard();
  const bool ansi = Place(CF_TEXT, MovableBlock(text.CStr(), text.Size() + 1));
  const bool unicode =
      Place(CF_UNICODETEXT, MovableBlock(wide.c_str(), (wide.size() + 1) * sizeof(wchar_t)));
  return ansi && unicode;
}

}  // namespace tolvane::win32
