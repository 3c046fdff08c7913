// The Windows backend under Wine: the GB18030 conversion, the edit box and the clipboard
// round trips, the wait over the real message queue, the error box, the settings, and the
// WinINet fetch against the page fetch contract of every backend.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/event_loop.h"
#include "app/program.h"
#include "app/settings.h"
#include "fetch_contract_test.h"
#include "loopback_server.h"
#include "platform/win32/clipboard_win32.h"
#include "platform/win32/fetch_wininet.h"
#include "platform/win32/settings_win32.h"
#include "platform/win32/text_win32.h"
#include "platform/win32/window_win32.h"

namespace tolvane::win32 {
namespace {

using testing::LoopbackServer;
using testing::Ok;
using testing::RequestLine;

// --- GB18030 ---

TEST(Gb18030, KnownCodesBothWays) {
  struct Case {
    std::string bytes;
    std::wstring text;
  };
  const Case cases[] = {
      {"", L""},
      {"Tolvane", L"Tolvane"},
      {"\xBB\xF1\xC8\xA1\xB5\xD8\xD6\xB7", L"\u83B7\u53D6\u5730\u5740"},  // 获取地址
      {"by\xA3\xBAMerrow", L"by\uFF1AMerrow"},                            // by：Merrow
      {"\x81\x30\x81\x30", L"\u0080"},      // the first four-byte code
      {"\x84\x31\xA4\x39", L"\uFFFF"},      // the last one of the BMP
      {"\x90\x30\x81\x30", L"\U00010000"},  // the first beyond it, a surrogate pair
      {"\xE3\x32\x9A\x35", L"\U0010FFFF"},  // the last code point
      {"\xA2\xE3", L"\u20AC"},              // euro sign, a two-byte code GBK lacks
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromGb18030(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(ToGb18030(c.text), c.bytes) << c.bytes;
  }
}

TEST(Gb18030, EveryValidCodeRoundTripsWithoutEscapes) {
  int checked = 0;
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      if (trail == 0x7F) {
        continue;
      }
      const std::string bytes{static_cast<char>(lead), static_cast<char>(trail)};
      const std::wstring text = FromGb18030(bytes);
      ASSERT_EQ(text.size(), 1U) << lead << " " << trail;
      ASSERT_FALSE(HasByteEscapes(text));
      ASSERT_EQ(ToGb18030(text), bytes);
      ++checked;
    }
  }
  for (int linear = 0; linear < 39420; ++linear) {
    const std::string bytes{
        static_cast<char>(0x81 + linear / 12600), static_cast<char>(0x30 + linear / 1260 % 10),
        static_cast<char>(0x81 + linear / 10 % 126), static_cast<char>(0x30 + linear % 10)};
    const std::wstring text = FromGb18030(bytes);
    ASSERT_EQ(text.size(), 1U) << linear;
    ASSERT_FALSE(HasByteEscapes(text));
    ASSERT_EQ(ToGb18030(text), bytes) << linear;
    ++checked;
  }
  EXPECT_EQ(checked, 23940 + 39420);
}

TEST(Gb18030, BytesThatAreNotGb18030ComeBackUnchanged) {
  const std::string cases[] = {
      "\x80",                  // no lead byte
      "\xFF",                  // nor this
      "abc\x81",               // a lead byte at the end
      "\x81\x7F",              // a trail that is no trail
      "\x81\x30\x81",          // a four-byte code cut short
      "\x84\x31\xA5\x30",      // beyond the BMP's four-byte codes, before the others
      "\xFE\x39\xFE\x39",      // beyond the last code point
      "\xBB\xF1\x80\xC8\xA1",  // good, bad, good
      std::string("\x90\x30\x81\x30\xDC", 5),  // a pair followed by an escaped byte
  };
  for (const std::string& bytes : cases) {
    const std::wstring text = FromGb18030(bytes);
    EXPECT_TRUE(HasByteEscapes(text)) << bytes;
    EXPECT_EQ(ToGb18030(text), bytes) << bytes;
  }
}

TEST(Gb18030, LoneSurrogatesThatAreNoEscapesBecomeQuestionMarks) {
  EXPECT_EQ(ToGb18030(std::wstring(1, wchar_t{0xD800})), "?");
  EXPECT_EQ(ToGb18030(std::wstring(1, wchar_t{0xDC00})), "?");
  EXPECT_EQ(ToGb18030(std::wstring{wchar_t{0xDBFF}, L'a'}), "?a");
}

// --- controls on real windows ---

class ScratchWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = CreateWindowExW(0, L"STATIC", L"scratch", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200,
                              nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override { DestroyWindow(window_); }
  HWND window_ = nullptr;
};

TEST_F(ScratchWindow, EditBoxesGiveBackEveryByteWritten) {
  for (DWORD style : {DWORD{ES_AUTOHSCROLL}, DWORD{ES_MULTILINE | ES_WANTRETURN}}) {
    HWND edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | style, 0, 0, 100, 30, window_, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(edit, nullptr);
    NativeEditBox box;
    box.Attach(edit);
    std::vector<std::string> cases = {"",
                                      "abc",
                                      "\xBB\xF1\xC8\xA1\xB5\xD8\xD6\xB7",
                                      "\x90\x30\x81\x30",
                                      "\x80\xFF\x81",
                                      " lead and trail "};
    if ((style & ES_MULTILINE) != 0) {
      cases.push_back("one\r\ntwo\nthree\r");
    }
    for (const std::string& bytes : cases) {
      box.SetContent(ByteText(bytes));
      EXPECT_EQ(box.Content(), ByteText(bytes)) << bytes;
    }
    DestroyWindow(edit);
  }
}

// What the clipboard holds in `format`, CF_TEXT as char and CF_UNICODETEXT as wchar_t.
template <typename Char>
std::basic_string<Char> ClipboardAs(UINT format) {
  std::basic_string<Char> text;
  if (OpenClipboard(nullptr)) {
    if (HANDLE data = GetClipboardData(format)) {
      text = static_cast<const Char*>(GlobalLock(data));
      GlobalUnlock(data);
    }
    CloseClipboard();
  }
  return text;
}

TEST(Clipboard, HoldsTheBytesAsTextAndTheirCharactersAsUnicode) {
  struct Case {
    std::string bytes;
    std::wstring unicode;
  };
  const Case cases[] = {
      {"http://media.test/v.mp4", L"http://media.test/v.mp4"},
      {"\xBB\xF1\xC8\xA1\xB5\xD8\xD6\xB7", L"\u83B7\u53D6\u5730\u5740"},
      {"a\x80z", L"a\uFFFDz"},  // a byte that is no GB18030 shows as the replacement character
      {"", L""},                // empty replaces what was there
  };
  NativeClipboard clipboard;
  for (const Case& c : cases) {
    ASSERT_TRUE(clipboard.SetClipboardText(ByteText(c.bytes)));
    EXPECT_EQ(ClipboardAs<char>(CF_TEXT), c.bytes);
    EXPECT_EQ(ClipboardAs<wchar_t>(CF_UNICODETEXT), c.unicode);
  }
}

// --- the wait over the real message queue ---

// The window's two events, to functions of the test's own.
class EventsTo final : public WindowEvents {
 public:
  EventsTo(std::function<void()> click, std::function<void()> tick)
      : click_(std::move(click)), tick_(std::move(tick)) {}
  void Click() noexcept override { click_(); }
  void Tick() noexcept override { tick_(); }

 private:
  std::function<void()> click_;
  std::function<void()> tick_;
};

TEST(Wait, DispatchesWhileItWaitsAndReturnsAtOnceOnceTheWindowIsClosed) {
  int ticks = 0;
  EventsTo events([] {}, [&ticks] { ++ticks; });
  MainWindow window(GetModuleHandleW(nullptr), events);
  ASSERT_TRUE(window.Create());
  PumpingWait wait(window.Events());
  PeriodicTimer timer(window.时钟1());

  EXPECT_TRUE(wait.WaitPumpingEvents(0));
  timer.SetPeriod(50);
  const ULONGLONG start = GetTickCount64();
  EXPECT_TRUE(wait.WaitPumpingEvents(400));
  EXPECT_GE(GetTickCount64() - start, 400U);  // at least the time asked for
  EXPECT_GT(ticks, 0);                        // and the timer ticked inside it
  timer.SetPeriod(0);

  // A close that arrives during a long wait ends it, and the quit request stays queued.
  PostMessageW(window.Handle(), WM_CLOSE, 0, 0);
  EXPECT_FALSE(wait.WaitPumpingEvents(60000));
  EXPECT_TRUE(window.Closed());
  EXPECT_FALSE(wait.WaitPumpingEvents(10));
  MSG quit;
  EXPECT_TRUE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

// --- the fatal error box ---

// The folder of this test exe, where the build puts the probe too.
std::wstring TestFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, n);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

TEST(FatalError, AnExceptionOutOfAWindowProcedureIsTheErrorBoxWithItsMessage) {
  const std::wstring probe = TestFolder() + L"tolvane_exception_probe.exe";
  std::wstring commandLine = L"\"" + probe + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(probe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &process));
  CloseHandle(process.hThread);
  const std::unique_ptr<void, decltype(&CloseHandle)> child(process.hProcess, &CloseHandle);

  // The box is a dialog of its own, titled 错误; its text is the static control 0xFFFF.
  const std::wstring title = FromGb18030(FatalErrorTitle().View());
  HWND box = nullptr;
  for (int i = 0; i < 300 && box == nullptr; ++i) {
    box = FindWindowW(L"#32770", title.c_str());
    if (box == nullptr) {
      Sleep(100);
    }
  }
  std::wstring text(1024, L'\0');
  if (box != nullptr) {
    text.resize(static_cast<std::size_t>(
        GetDlgItemTextW(box, 0xFFFF, text.data(), static_cast<int>(text.size()))));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  }
  if (WaitForSingleObject(child.get(), 20000) != WAIT_OBJECT_0) {
    TerminateProcess(child.get(), 1);
    FAIL() << "the probe did not end";
  }
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(text, FromGb18030(FatalErrorText(0, ByteText("thrown in a window procedure")).View()));
  DWORD code = 0;
  GetExitCodeProcess(child.get(), &code);
  EXPECT_EQ(code, static_cast<DWORD>(kFatalExitCode));
}

// --- settings ---

TEST(Settings, FileThenEnvironment) {
  wchar_t folder[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0U);
  const std::wstring ini = std::wstring(folder) + L"tolvane-settings-test.ini";
  const std::string text = "; comment\r\n[resolver]\r\ncipher=AB,CD,\r\nkey=\xC3\xDC\r\n";  // 密
  HANDLE file = CreateFileW(ini.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);

  const SettingsLayer fromFile = ReadSettingsFile(ini);
  EXPECT_EQ(fromFile.cipher, ByteText("AB,CD,"));
  ASSERT_TRUE(fromFile.key.has_value());
  EXPECT_FALSE(fromFile.key->Empty());

  SetEnvironmentVariableW(L"TOLVANE_RESOLVER_CIPHER", nullptr);
  SetEnvironmentVariableW(L"TOLVANE_RESOLVER_KEY", L"env-key");
  const SettingsLayer environment = ReadSettingsEnvironment();
  EXPECT_FALSE(environment.cipher.has_value());
  EXPECT_EQ(environment.key, ByteText("env-key"));
  SetEnvironmentVariableW(L"TOLVANE_RESOLVER_KEY", nullptr);

  // A missing file gives nothing, so the built-in values stay.
  DeleteFileW(ini.c_str());
  const SettingsLayer missing = ReadSettingsFile(ini);
  EXPECT_FALSE(missing.cipher.has_value());
  EXPECT_FALSE(missing.key.has_value());
}

// --- the WinINet fetch: the page fetch contract of every backend ---

}  // namespace
}  // namespace tolvane::win32

namespace tolvane::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(WinInet, FetchContract, ::testing::Types<win32::NativePageFetcher>);
}  // namespace tolvane::testing

namespace tolvane::win32 {
namespace {

// --- the order of nested runs ---

// Space pressed and released on `window`, as the keyboard would queue it.
void PostSpace(HWND window) {
  PostMessageW(window, WM_KEYDOWN, VK_SPACE, 1);
  PostMessageW(window, WM_KEYUP, VK_SPACE, static_cast<LPARAM>(0xC0000001U));
}

TEST(Wait, WhatIsQueuedDuringANestedRunIsHandledBeforeTheOuterRunGoesOn) {
  // Three clicks on 超级按钮1. The first run queues the second click and waits briefly; the
  // second runs nested in that wait, waits longer, and while its fetch blocks the thread the
  // server queues the third click. By the time the nested run returns, the outer wait's deadline
  // has passed, yet the wait handles what is queued before it looks at the clock: the third run
  // comes before the outer run's fetch.
  HWND button = nullptr;
  LoopbackServer server([&button](const std::string& request, testing::Connection& out) {
    if (request.rfind("GET /2 ", 0) == 0) {
      PostSpace(button);
    }
    out.Send(Ok("x"));
  });
  NativePageFetcher fetcher;
  std::vector<int> finished;
  int clicks = 0;
  PumpingWait* wait = nullptr;
  MainWindow* self = nullptr;
  EventsTo events(
      [&] {
        const int run = ++clicks;
        if (run == 1) {
          PostSpace(button);
        }
        wait->WaitPumpingEvents(run == 1 ? 100 : run == 2 ? 400 : 50);
        fetcher.FetchPage(ByteText(server.Base() + "/" + std::to_string(run)));
        finished.push_back(run);
        if (run == 1) {
          PostMessageW(self->Handle(), WM_CLOSE, 0, 0);
        }
      },
      [] {});
  MainWindow window(GetModuleHandleW(nullptr), events);
  self = &window;
  ASSERT_TRUE(window.Create());
  button = FindWindowExW(window.Handle(), nullptr, L"TolvaneSuperBtn", nullptr);
  ASSERT_NE(button, nullptr);
  PumpingWait pumping(window.Events());
  wait = &pumping;

  PostSpace(button);
  EXPECT_EQ(window.Events().RunLoop(), 0);
  EXPECT_EQ(finished, (std::vector<int>{2, 3, 1}));
  std::vector<std::string> lines;
  for (const std::string& head : server.Requests()) {
    lines.push_back(RequestLine(head));
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"GET /2 HTTP/1.0", "GET /3 HTTP/1.0", "GET /1 HTTP/1.0"}));
}

}  // namespace
}  // namespace tolvane::win32
