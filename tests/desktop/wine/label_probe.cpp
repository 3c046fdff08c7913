// The program's window with one caption on 透明标签1, for the window tests to see what the
// label looks like with that text: tolvane_label_probe.exe HEX, HEX being the caption's
// GB18030 bytes in hexadecimal (a command line carries them whatever the code pages). Runs
// until the window closes (Esc).
#include <windows.h>

#include <string>

#include "app/backend.h"
#include "platform/win32/backend_win32.h"

namespace {

class NoEvents final : public tolvane::WindowEvents {
 public:
  void Click() noexcept override {}
  void Tick() noexcept override {}
};

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') {
    return c - L'0';
  }
  if (c >= L'a' && c <= L'f') {
    return c - L'a' + 10;
  }
  if (c >= L'A' && c <= L'F') {
    return c - L'A' + 10;
  }
  return -1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string caption;
  const std::wstring hex = argc > 1 ? argv[1] : L"";
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) {
      return 2;
    }
    caption += static_cast<char>(high * 16 + low);
  }
  tolvane::win32::NativeBackend backend(GetModuleHandleW(nullptr));
  NoEvents events;
  const auto window = backend.LoadMainWindow(events);
  if (!window) {
    return 1;
  }
  // Before the window shows: its first picture is the one the test reads.
  window->透明标签1().SetCaption(tolvane::ByteText(caption));
  window->Show();
  return window->Events().RunLoop();
}
