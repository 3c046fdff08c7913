// The Windows backend under Wine: the GB18030 conversion, the edit box and the clipboard
// round trips, the wait over the real message queue, the error box, the settings, the WinINet
// fetch against the page fetch contract of every backend and with its status and cause, the
// bundled resolver's start, and what the hidden browser may download.
#include <windows.h>
// After windows.h.
#include <mshtmdid.h>
#include <olectl.h>
#include <shellapi.h>
#include <urlmon.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/event_loop.h"
#include "app/program.h"
#include "app/settings.h"
#include "fetch_contract_test.h"
#include "loopback_server.h"
#include "platform/win32/browser_mshtml.h"
#include "platform/win32/clipboard_win32.h"
#include "platform/win32/download_refusal_win32.h"
#include "platform/win32/fatal_error_win32.h"
#include "platform/win32/fetch_wininet.h"
#include "platform/win32/page_memory_win32.h"
#include "platform/win32/resolver_process_win32.h"
#include "platform/win32/settings_win32.h"
#include "platform/win32/text_win32.h"
#include "platform/win32/window_win32.h"
#include "ui/window_def.h"

namespace tolvane::win32 {
namespace {

using testing::Answer;
using testing::LoopbackServer;
using testing::Ok;
using testing::RequestLine;
using namespace std::chrono_literals;

// A loopback port nothing listens on.
std::uint16_t ClosedPort() {
  LoopbackServer closed(Answer(""));
  return closed.Port();
}

// Polls `done` until it holds, for at most a minute (a guard against a hang, not a bound
// anything is judged by).
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1200; ++i) {
    if (done()) {
      return true;
    }
    Sleep(50);
  }
  return done();
}

// Responders that take the request and keep the connection until the test opens them (or a
// minute has passed): silent, or trickling a byte of body every tenth of a second. Held()
// tells that a request is being held now.
class Hold {
 public:
  LoopbackServer::Responder Silent() {
    return [this](const std::string&, testing::Connection&) { HoldOn(60s); };
  }
  LoopbackServer::Responder Trickling() {
    return [this](const std::string&, testing::Connection& out) {
      out.Send("HTTP/1.0 200 OK\r\n\r\n");
      for (int i = 0; i < 600 && out.Send("x") && HoldOn(100ms); ++i) {
      }
    };
  }
  void Open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool Held() {
    const std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  // True while the hold goes on after `step`.
  bool HoldOn(std::chrono::milliseconds step) {
    std::unique_lock lock(mutex_);
    held_ = true;
    held_ = !changed_.wait_for(lock, step, [this] { return open_; });
    return held_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool open_ = false;
};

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
  bool icon = false;
  if (box != nullptr) {
    // The icon is a shown static control of the icon type (Windows numbers it 20, Wine 0x440).
    // The box is found as soon as it exists, before it is shown with its controls: a loaded
    // machine may be looked at in between, so the look is repeated until the box is shown.
    for (int i = 0; i < 300 && !icon; ++i) {
      for (HWND part = GetWindow(box, GW_CHILD); part != nullptr && !icon;
           part = GetWindow(part, GW_HWNDNEXT)) {
        icon = (GetWindowLongW(part, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
               IsWindowVisible(part) && SendMessageW(part, STM_GETICON, 0, 0) != 0;
      }
      if (!icon) {
        Sleep(100);
      }
    }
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
  EXPECT_TRUE(icon);
  // The icon is the error icon, one OK button.
  EXPECT_EQ(kFatalErrorBoxStyle & MB_ICONMASK, UINT{MB_ICONERROR});
  EXPECT_EQ(kFatalErrorBoxStyle & MB_TYPEMASK, UINT{MB_OK});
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

// Writes `text` to `path`, and deletes the file again when it goes.
class FileFor {
 public:
  FileFor(std::wstring path, const std::string& text) : path_(std::move(path)) {
    HANDLE file = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      written_ = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                 written == text.size();
      CloseHandle(file);
    }
  }
  ~FileFor() {
    if (written_) {
      DeleteFileW(path_.c_str());
    }
  }
  FileFor(const FileFor&) = delete;
  FileFor& operator=(const FileFor&) = delete;
  [[nodiscard]] bool Written() const { return written_; }

 private:
  std::wstring path_;
  bool written_ = false;
};

TEST(Settings, TheFileBesideTheProgramIsReadAndTheEnvironmentWinsOverIt) {
  SetEnvironmentVariableW(L"TOLVANE_RESOLVER_CIPHER", nullptr);
  SetEnvironmentVariableW(L"TOLVANE_RESOLVER_KEY", nullptr);
  const ResolverSettings builtIn = DefaultResolverSettings();
  {
    // This exe's folder is the program's: tolvane.exe is built beside it.
    const FileFor ini(TestFolder() + L"tolvane.ini",
                      "[resolver]\r\ncipher=FILE-CIPHER\r\nkey=file-key\r\n");
    ASSERT_TRUE(ini.Written()) << "a tolvane.ini was left beside the tests";
    struct Case {
      const wchar_t* cipher;
      const wchar_t* key;
      std::string wantCipher;
      std::string wantKey;
    };
    const Case cases[] = {
        {nullptr, nullptr, "FILE-CIPHER", "file-key"},
        {L"ENV-CIPHER", nullptr, "ENV-CIPHER", "file-key"},
        {nullptr, L"env-key", "FILE-CIPHER", "env-key"},
        {L"ENV-CIPHER", L"env-key", "ENV-CIPHER", "env-key"},
    };
    for (const Case& c : cases) {
      SetEnvironmentVariableW(L"TOLVANE_RESOLVER_CIPHER", c.cipher);
      SetEnvironmentVariableW(L"TOLVANE_RESOLVER_KEY", c.key);
      const ResolverSettings settings = LoadResolverSettings();
      EXPECT_EQ(std::string(settings.ResolverCipherText.View()), c.wantCipher);
      EXPECT_EQ(std::string(settings.ResolverKey.View()), c.wantKey);
    }
    SetEnvironmentVariableW(L"TOLVANE_RESOLVER_CIPHER", nullptr);
    SetEnvironmentVariableW(L"TOLVANE_RESOLVER_KEY", nullptr);
  }
  // Without the file, the built-in values.
  const ResolverSettings none = LoadResolverSettings();
  EXPECT_EQ(none.ResolverCipherText.View(), builtIn.ResolverCipherText.View());
  EXPECT_EQ(none.ResolverKey.View(), builtIn.ResolverKey.View());
}

// --- the WinINet fetch: the page fetch contract of every backend ---

}  // namespace
}  // namespace tolvane::win32

namespace tolvane::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(WinInet, FetchContract, ::testing::Types<win32::NativePageFetcher>);
}  // namespace tolvane::testing

namespace tolvane::win32 {
namespace {

// --- the WinINet fetch: its status and cause ---

const char* NameOf(FetchError error) {
  switch (error) {
    case FetchError::kNone:
      return "none";
    case FetchError::kBadAddress:
      return "bad address";
    case FetchError::kConnect:
      return "connect";
    case FetchError::kTimeout:
      return "timeout";
    case FetchError::kTransfer:
      return "transfer";
    case FetchError::kCancelled:
      return "cancelled";
  }
  return "?";
}

TEST(WinInetFetch, GivesTheStatusOfTheLastResponseAndItsBody) {
  LoopbackServer target(Answer(Ok("the page")));
  struct Case {
    std::string response;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {Ok("hello"), 200, "hello"},
      {"HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here!", 404, "not here!"},
      {"HTTP/1.0 422 Unprocessable Entity\r\nContent-Length: 8\r\n\r\nno video", 422, "no video"},
      // Followed: the status and body are the page's.
      {"HTTP/1.0 302 Found\r\nLocation: " + target.Base() +
           "/page\r\nContent-Length: 9\r\n\r\nredirect!",
       200, "the page"},
  };
  NativePageFetcher fetcher;
  for (const Case& c : cases) {
    LoopbackServer server(Answer(c.response));
    const FetchResult result = fetcher.Fetch(ByteText(server.Base() + "/"), {});
    EXPECT_EQ(result.status, c.status) << c.response;
    EXPECT_EQ(std::string(result.body.View()), c.body) << c.response;
    EXPECT_EQ(result.error, FetchError::kNone) << NameOf(result.error) << " " << c.response;
  }
  const auto redirected = target.Requests();
  ASSERT_EQ(redirected.size(), 1U);
  EXPECT_EQ(RequestLine(redirected[0]), "GET /page HTTP/1.0");
}

// Wine's WinINet percent-encodes a space itself, so what reaches a server cannot show whether
// the fetch did: the bytes handed to WinINet are pinned here.
TEST(WinInetFetch, HandsWinInetThePercentEncodedTarget) {
  struct Case {
    std::string address;
    WinInetTarget want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8720/resolve?url=http://v.test/a b/\xBB\xF1\xC8\xA1.html#top",
       {"127.0.0.1", 8720, "", "", "/resolve?url=http://v.test/a%20b/%BB%F1%C8%A1.html", false}},
      {"https://me:pw@Media.Test/ \xB5\xD8", {"Media.Test", 443, "me", "pw", "/%20%B5%D8", true}},
      {"http://127.0.0.1:8720", {"127.0.0.1", 8720, "", "", "/", false}},
  };
  for (const Case& c : cases) {
    const std::optional<WinInetTarget> target = WinInetTargetOf(ByteText(c.address));
    ASSERT_TRUE(target.has_value()) << c.address;
    EXPECT_EQ(target->host, c.want.host) << c.address;
    EXPECT_EQ(target->port, c.want.port) << c.address;
    EXPECT_EQ(target->user, c.want.user) << c.address;
    EXPECT_EQ(target->password, c.want.password) << c.address;
    EXPECT_EQ(target->object, c.want.object) << c.address;
    EXPECT_EQ(target->https, c.want.https) << c.address;
  }
  EXPECT_FALSE(WinInetTargetOf(ByteText("ftp://127.0.0.1/x")).has_value());
  EXPECT_FALSE(WinInetTargetOf(ByteText("")).has_value());
}

TEST(WinInetFetch, NamesWhyNoAnswerCame) {
  LoopbackServer live(Answer(Ok("never")));
  const std::string port = std::to_string(live.Port());
  struct Case {
    std::string address;
    FetchError error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", FetchError::kConnect},
      {"ftp://127.0.0.1:" + port + "/file", FetchError::kBadAddress},
      {"", FetchError::kBadAddress},
      {"http://127.0.0.1:" + port + "/" + std::string(2047, 'o'), FetchError::kBadAddress},
  };
  NativePageFetcher fetcher;
  for (const Case& c : cases) {
    const FetchResult result = fetcher.Fetch(ByteText(c.address), {});
    EXPECT_EQ(result.error, c.error) << NameOf(result.error) << " " << c.address.substr(0, 60);
    EXPECT_EQ(result.status, 0) << c.address.substr(0, 60);
    EXPECT_TRUE(result.body.Empty());
  }
  EXPECT_TRUE(live.Requests().empty());
}

TEST(WinInetFetch, AConnectionThatBreaksOffIsATransferError) {
  struct Case {
    std::string name;
    LoopbackServer::Responder responder;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"closed before a status line", [](const std::string&, testing::Connection&) {}, 0, ""},
      {"reset before a status line",
       [](const std::string&, testing::Connection& out) { out.Reset(); }, 0, ""},
      {"reset within the body",
       [](const std::string&, testing::Connection& out) {
         out.Send("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\npart");
         Sleep(200);  // the head and the first part read before the reset
         out.Reset();
       },
       200, "part"},
  };
  NativePageFetcher fetcher;
  for (const Case& c : cases) {
    LoopbackServer server(c.responder);
    const FetchResult result = fetcher.Fetch(ByteText(server.Base() + "/"), {});
    EXPECT_EQ(result.error, FetchError::kTransfer) << NameOf(result.error) << " " << c.name;
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(std::string(result.body.View()), c.body) << c.name;
  }
}

TEST(WinInetFetch, ASilentOrTricklingServerIsCutAtTheTransferBound) {
  FetchLimits quick;
  quick.connectTimeout = 1000ms;
  quick.transferTimeout = 1500ms;
  NativePageFetcher fetcher(quick);
  {
    Hold hold;
    LoopbackServer server(hold.Silent());
    const FetchResult result = fetcher.Fetch(ByteText(server.Base() + "/"), {});
    EXPECT_EQ(result.error, FetchError::kTimeout) << NameOf(result.error);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(hold.Held());
    hold.Open();
  }
  // Every read gets a byte well within WinINet's own per-read bounds: only the whole-transfer
  // bound ends it, with what came so far.
  Hold hold;
  LoopbackServer server(hold.Trickling());
  const FetchResult result = fetcher.Fetch(ByteText(server.Base() + "/"), {});
  EXPECT_EQ(result.error, FetchError::kTimeout) << NameOf(result.error);
  EXPECT_EQ(result.status, 200);
  EXPECT_FALSE(result.body.Empty());
  EXPECT_EQ(std::string(result.body.View()), std::string(result.body.Size(), 'x'));
  EXPECT_TRUE(hold.Held());
  hold.Open();
}

TEST(WinInetFetch, AStopRequestEndsAFetchThatWaitsForAnAnswer) {
  // The server holds the request for a minute, far past the fetch's own 35-second bound: the
  // fetch can only have come back cancelled, and it does so while the server still holds on.
  Hold hold;
  LoopbackServer server(hold.Silent());
  NativePageFetcher fetcher;
  std::stop_source stop;
  std::thread stopper([&] {
    Eventually([&] { return hold.Held(); });
    stop.request_stop();
  });
  const FetchResult result = fetcher.Fetch(ByteText(server.Base() + "/"), stop.get_token());
  const bool stillHeld = hold.Held();
  stopper.join();
  hold.Open();
  EXPECT_EQ(result.error, FetchError::kCancelled) << NameOf(result.error);
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(stillHeld);

  // A fetch asked to stop before it starts asks nothing.
  LoopbackServer untouched(Answer(Ok("x")));
  EXPECT_EQ(fetcher.Fetch(ByteText(untouched.Base() + "/"), stop.get_token()).error,
            FetchError::kCancelled);
  EXPECT_TRUE(untouched.Requests().empty());
  // And the fetcher serves the next one as before.
  EXPECT_EQ(std::string(fetcher.FetchPage(ByteText(untouched.Base() + "/")).View()), "x");
}

// --- the bundled resolver's start ---

// A fresh folder with a space in its name holding a copy of the resolver probe, and the file
// the probe notes its starts in, set for the probes this test process starts.
class ResolverStart : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0U);
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::wstring name(test.begin(), test.end());  // ASCII
    folder_ = std::wstring(temp) + L"tolvane start " + name + L" " +
              std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder_.c_str(), nullptr);
    program_ = folder_ + L"\\tolvane-resolver.exe";
    ASSERT_TRUE(
        CopyFileW((TestFolder() + L"tolvane_resolver_probe.exe").c_str(), program_.c_str(), FALSE));
    log_ = folder_ + L"\\starts.log";
    DeleteFileW(log_.c_str());
    SetEnvironmentVariableW(L"TOLVANE_PROBE_LOG", log_.c_str());
  }
  void TearDown() override { SetEnvironmentVariableW(L"TOLVANE_PROBE_LOG", nullptr); }

  // The lines the probes noted: command line, working directory, the handle's state, for
  // each start.
  std::vector<std::wstring> Noted() const {
    std::vector<std::wstring> lines;
    HANDLE file = CreateFileW(log_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      return lines;
    }
    std::wstring text(1 << 14, L'\0');
    DWORD read = 0;
    ReadFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &read, nullptr);
    CloseHandle(file);
    text.resize(read / sizeof(wchar_t));
    for (std::size_t start = 0, end; (end = text.find(L'\n', start)) != std::wstring::npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  // True once nothing accepts on `port` any more: the probe has ended, after its few seconds.
  static bool Ended(std::uint16_t port) {
    NativePageFetcher fetcher;
    return Eventually([&] {
      return fetcher.Fetch(ByteText("http://127.0.0.1:" + std::to_string(port) + "/"), {}).error ==
             FetchError::kConnect;
    });
  }

  std::wstring folder_;
  std::wstring program_;
  std::wstring log_;
};

TEST_F(ResolverStart, NothingAtThePortAndNoProgramIsFalse) {
  NativeResolverProcess resolver(folder_ + L"\\no-such-resolver.exe");
  EXPECT_FALSE(resolver.EnsureRunning(ClosedPort(), {}));
  EXPECT_FALSE(resolver.EnsureRunning(ClosedPort(), {}));  // said once on stderr, still false
}

TEST_F(ResolverStart, APortThatAnswersStartsNothing) {
  LoopbackServer server(Answer(Ok("x")));
  NativeResolverProcess resolver(program_);
  EXPECT_TRUE(resolver.EnsureRunning(server.Port(), {}));
  EXPECT_TRUE(Noted().empty());
}

TEST_F(ResolverStart, StartsTheProgramBesideWithItsArgumentsAndWaitsUntilItAnswers) {
  const std::uint16_t port = ClosedPort();
  // A handle the program could inherit, were handles inherited.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const std::unique_ptr<void, decltype(&CloseHandle)> event(
      CreateEventW(&inheritable, TRUE, FALSE, nullptr), &CloseHandle);
  ASSERT_NE(event, nullptr);
  SetEnvironmentVariableW(L"TOLVANE_PROBE_HANDLE",
                          std::to_wstring(reinterpret_cast<std::uintptr_t>(event.get())).c_str());
  NativeResolverProcess resolver(program_);
  ASSERT_TRUE(resolver.EnsureRunning(port, {}));
  NativePageFetcher fetcher;
  const FetchResult answer =
      fetcher.Fetch(ByteText("http://127.0.0.1:" + std::to_string(port) + "/"), {});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(std::string(answer.body.View()), "probe");
  SetEnvironmentVariableW(L"TOLVANE_PROBE_HANDLE", nullptr);
  const std::vector<std::wstring> noted = Noted();
  ASSERT_EQ(noted.size(), 3U);
  // The path with its space reaches the program as one argument.
  int argc = 0;
  const std::unique_ptr<LPWSTR, decltype(&LocalFree)> argv(
      CommandLineToArgvW(noted[0].c_str(), &argc), &LocalFree);
  ASSERT_NE(argv, nullptr);
  std::vector<std::wstring> args(argv.get(), argv.get() + argc);
  EXPECT_EQ(args,
            (std::vector<std::wstring>{program_, L"--listen", L"127.0.0.1:" + std::to_wstring(port),
                                       L"--exit-after-idle", L"600"}));
  EXPECT_EQ(noted[1], folder_);
  EXPECT_EQ(noted[2], L"closed");
  EXPECT_TRUE(Ended(port));
}

TEST_F(ResolverStart, TwoWindowsAskingAtOnceStartOneResolver) {
  const std::uint16_t port = ClosedPort();
  NativeResolverProcess first(program_);
  NativeResolverProcess second(program_);
  std::atomic<bool> firstRunning{false};
  std::atomic<bool> secondRunning{false};
  std::thread a([&] { firstRunning = first.EnsureRunning(port, {}); });
  std::thread b([&] { secondRunning = second.EnsureRunning(port, {}); });
  a.join();
  b.join();
  EXPECT_TRUE(firstRunning);
  EXPECT_TRUE(secondRunning);
  // Every probe started has noted itself before it listens; the one that ran has ended.
  ASSERT_TRUE(Ended(port));
  EXPECT_EQ(Noted().size(), 3U);
}

TEST_F(ResolverStart, AStopRequestEndsTheWaitForTheStartMutex) {
  const std::uint16_t port = ClosedPort();
  // Another window holds the start mutex and is not done.
  const std::wstring name = L"Local\\tolvane-resolver-" + std::to_wstring(port);
  const std::unique_ptr<void, decltype(&CloseHandle)> held(
      CreateMutexW(nullptr, TRUE, name.c_str()), &CloseHandle);
  ASSERT_NE(held, nullptr);
  NativeResolverProcess resolver(program_);
  std::stop_source stop;
  std::atomic<bool> running{true};
  std::thread asker([&] { running = resolver.EnsureRunning(port, stop.get_token()); });
  Sleep(200);
  stop.request_stop();
  asker.join();
  ReleaseMutex(held.get());
  EXPECT_FALSE(running);
  EXPECT_TRUE(Noted().empty());
}

TEST(QuotedArgument, ReadsBackAsTheOneArgumentItWas) {
  const std::wstring cases[] = {
      L"plain",
      L"C:\\Program Files\\Tolvane\\tolvane-resolver.exe",
      L"",
      L"say \"hi\"",
      L"back\\slash \\\"quoted\\",
      L"tab\there\\",
  };
  for (const std::wstring& arg : cases) {
    const std::wstring line = L"prog.exe " + QuotedArgument(arg) + L" next";
    int argc = 0;
    const std::unique_ptr<LPWSTR, decltype(&LocalFree)> argv(
        CommandLineToArgvW(line.c_str(), &argc), &LocalFree);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, 3) << line;
    EXPECT_EQ(std::wstring(argv.get()[1]), arg) << line;
    EXPECT_EQ(std::wstring(argv.get()[2]), L"next") << line;
  }
  EXPECT_EQ(QuotedArgument(L"plain"), L"plain");
}

// --- the hidden browser ---

TEST_F(ScratchWindow, TheBrowserSiteAllowsThePageAndItsScriptsButNothingThatPlays) {
  BrowserSite site(window_);
  IDispatch* ambient = nullptr;
  ASSERT_EQ(site.QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&ambient)), S_OK);
  DISPPARAMS none{};
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(ambient->Invoke(DISPID_AMBIENT_DLCONTROL, IID_NULL, LOCALE_USER_DEFAULT,
                            DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
            S_OK);
  ASSERT_EQ(result.vt, VT_I4);
  const auto flags = static_cast<DWORD>(result.lVal);
  for (const DWORD on : {DWORD{DLCTL_NO_JAVA}, DWORD{DLCTL_NO_DLACTIVEXCTLS},
                         DWORD{DLCTL_NO_RUNACTIVEXCTLS}, DWORD{DLCTL_SILENT}}) {
    EXPECT_NE(flags & on, 0U) << std::hex << on;
  }
  for (const DWORD off : {DWORD{DLCTL_VIDEOS}, DWORD{DLCTL_BGSOUNDS}, DWORD{DLCTL_NO_SCRIPTS}}) {
    EXPECT_EQ(flags & off, 0U) << std::hex << off;
  }
  // Other ambient properties are left to the browser's defaults.
  VariantInit(&result);
  EXPECT_EQ(ambient->Invoke(DISPID_AMBIENT_USERMODE, IID_NULL, LOCALE_USER_DEFAULT,
                            DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  ambient->Release();
}

// A folder of its own under the temporary folder, gone with the object.
class ScratchFolder {
 public:
  ScratchFolder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    path_ = std::wstring(temp) + L"tolvane-scratch-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~ScratchFolder() {
    for (const std::wstring& name : Files()) {
      DeleteFileW((path_ + L"\\" + name).c_str());
    }
    RemoveDirectoryW(path_.c_str());
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  [[nodiscard]] const std::wstring& Path() const { return path_; }
  [[nodiscard]] std::vector<std::wstring> Files() const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path_ + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
          names.push_back(name);
        }
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    return names;
  }

 private:
  std::wstring path_;
};

TEST_F(ScratchWindow, TheBrowserSiteHandsOutADownloadManagerThatRefusesEveryDownload) {
  BrowserSite site(window_);
  IServiceProvider* services = nullptr;
  ASSERT_EQ(site.QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&services)), S_OK);
  IDownloadManager* manager = nullptr;
  ASSERT_EQ(services->QueryService(kDownloadManagerService, __uuidof(IDownloadManager),
                                   reinterpret_cast<void**>(&manager)),
            S_OK);
  ASSERT_NE(manager, nullptr);
  // No other service is offered, whatever is asked of it.
  void* other = &other;
  EXPECT_EQ(services->QueryService(IID_IWebBrowserApp, IID_IUnknown, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);

  // A loopback attachment handed to the manager as the browser would: nothing is fetched and
  // nothing lands in the folder the download would have gone to.
  LoopbackServer server(
      Answer("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
             "Content-Disposition: attachment; filename=\"payload.bin\"\r\n"
             "Content-Length: 7\r\n\r\npayload"));
  ScratchFolder scratch;
  wchar_t before[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, before);
  ASSERT_TRUE(SetCurrentDirectoryW(scratch.Path().c_str()));
  const std::wstring url = FromGb18030(server.Base() + "/payload.bin");
  IMoniker* moniker = nullptr;
  ASSERT_EQ(CreateURLMonikerEx(nullptr, url.c_str(), &moniker, URL_MK_UNIFORM), S_OK);
  IBindCtx* bind = nullptr;
  ASSERT_EQ(CreateBindCtx(0, &bind), S_OK);
  const HRESULT refused =
      manager->Download(moniker, bind, BINDVERB_GET, 0, nullptr, nullptr, nullptr, CP_UTF8);
  SetCurrentDirectoryW(before);
  EXPECT_TRUE(refused == E_ABORT || refused == S_OK) << std::hex << refused;
  EXPECT_EQ(site.Downloads().Refused(), 1U);
  EXPECT_TRUE(scratch.Files().empty());
  EXPECT_TRUE(server.Requests().empty());
  bind->Release();
  moniker->Release();
  manager->Release();
  services->Release();
}

// --- the page's memory ---

TEST(PageMemory, EndsThePageOnlyPastTheLimitAboveTheBaseline) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    std::uint64_t baseline;
    std::uint64_t now;
    bool over;
  };
  const Case cases[] = {
      {100 * MiB, 100 * MiB, false},
      {100 * MiB, 612 * MiB, false},  // exactly the limit above
      {100 * MiB, 612 * MiB + 1, true},
      {100 * MiB, 50 * MiB, false},                         // below the baseline
      {0, 4096 * MiB, false},                               // the baseline could not be read
      {100 * MiB, 0, false},                                // nor the reading now
      {~std::uint64_t{0} - MiB, ~std::uint64_t{0}, false},  // no overflow near the top
      {1, ~std::uint64_t{0}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PageMemoryOverLimit(c.baseline, c.now, kPageMemoryLimitBytes), c.over)
        << c.baseline << " " << c.now;
  }
  EXPECT_GT(ProcessPrivateBytes(), 0U);
}

// Runs the thread's message queue until `done` holds, for at most a minute (a hang guard).
bool PumpUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 1200 && !done(); ++i) {
    MsgWaitForMultipleObjectsEx(0, nullptr, 50, QS_ALLINPUT, 0);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return done();
}

TEST_F(ScratchWindow, TheMemoryTimerEndsAPageThatGrewPastTheBound) {
  ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr)));
  LoopbackServer server(Answer(Ok("<html><body>page</body></html>")));
  constexpr std::uint64_t kBaseline = std::uint64_t{300} << 20;
  std::atomic<std::uint64_t> memory{kBaseline};
  std::atomic<int> readings{0};
  NativeBrowser::RegisterClassOnce(GetModuleHandleW(nullptr));
  {
    NativeBrowser browser(window_, ControlDef{}, [&] {
      ++readings;
      return memory.load();
    });
    ASSERT_NE(browser.Handle(), nullptr);
    EXPECT_FALSE(browser.Watching());
    browser.Navigate("about:blank");
    EXPECT_FALSE(browser.Watching());  // nothing loaded to watch
    browser.Navigate(server.Base() + "/page");
    ASSERT_TRUE(browser.Watching());
    // At the bound itself the page stays, however many times it is looked at.
    memory = kBaseline + kPageMemoryLimitBytes;
    const int seen = readings;
    ASSERT_TRUE(PumpUntil([&] { return readings >= seen + 3; }));
    EXPECT_TRUE(browser.Watching());
    // A byte past it and the next look ends the page.
    memory = kBaseline + kPageMemoryLimitBytes + 1;
    EXPECT_TRUE(PumpUntil([&] { return !browser.Watching(); }));
    // And nothing is read any more until the next page: three periods of a timer of the
    // test's own pass without a reading.
    const int after = readings;
    static std::atomic<int> periods;
    periods = 0;
    const UINT_PTR clock =
        SetTimer(nullptr, 0, kPageMemoryPollMs, [](HWND, UINT, UINT_PTR, DWORD) { ++periods; });
    ASSERT_TRUE(PumpUntil([] { return periods >= 3; }));
    KillTimer(nullptr, clock);
    EXPECT_EQ(readings, after);
    // The end of the page also ends the watch.
    memory = kBaseline;
    browser.Navigate(server.Base() + "/again");
    EXPECT_TRUE(browser.Watching());
    browser.PageNoLongerNeeded();
    EXPECT_FALSE(browser.Watching());
  }
  OleUninitialize();
}

// --- the look ---

// A 32-bit picture of `width` x `height` to draw into, filled with `fill`.
class Picture {
 public:
  Picture(int width, int height, COLORREF fill) : width_(width), height_(height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    dc_ = CreateCompatibleDC(nullptr);
    bitmap_ =
        CreateDIBSection(dc_, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits_), nullptr, 0);
    old_ = SelectObject(dc_, bitmap_);
    const RECT all{0, 0, width, height};
    HBRUSH brush = CreateSolidBrush(fill);
    FillRect(dc_, &all, brush);
    DeleteObject(brush);
    GdiFlush();
  }
  ~Picture() {
    SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  [[nodiscard]] HDC Dc() const { return dc_; }
  [[nodiscard]] COLORREF At(int x, int y) const {
    GdiFlush();
    const std::uint32_t pixel = bits_[y * width_ + x];  // 0x00RRGGBB
    return RGB((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF);
  }
  // The box around the pixels that are not `background`, within `area`; empty when none.
  [[nodiscard]] RECT Ink(const RECT& area, COLORREF background) const {
    RECT ink{area.right, area.bottom, area.left, area.top};
    for (int y = area.top; y < area.bottom; ++y) {
      for (int x = area.left; x < area.right; ++x) {
        if (At(x, y) != background) {
          ink.left = std::min<LONG>(ink.left, x);
          ink.top = std::min<LONG>(ink.top, y);
          ink.right = std::max<LONG>(ink.right, x + 1);
          ink.bottom = std::max<LONG>(ink.bottom, y + 1);
        }
      }
    }
    return ink;
  }
  [[nodiscard]] int Width() const { return width_; }
  [[nodiscard]] int Height() const { return height_; }

 private:
  int width_;
  int height_;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  std::uint32_t* bits_ = nullptr;
};

TEST(Look, TheWindowIsAFixedFrameWithAMinimiseBoxOnly) {
  EventsTo events([] {}, [] {});
  MainWindow window(GetModuleHandleW(nullptr), events);
  ASSERT_TRUE(window.Create());
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(window.Handle(), GWL_STYLE));
  EXPECT_NE(style & WS_MINIMIZEBOX, 0U);
  EXPECT_NE(style & WS_SYSMENU, 0U);
  EXPECT_NE(style & WS_CAPTION, 0U);
  EXPECT_EQ(style & WS_MAXIMIZEBOX, 0U);
  EXPECT_EQ(style & WS_THICKFRAME, 0U);
}

TEST(Look, TheLabelIsDrawnIn17PxTextWithoutBackground) {
  EventsTo events([] {}, [] {});
  MainWindow window(GetModuleHandleW(nullptr), events);
  ASSERT_TRUE(window.Create());
  LOGFONTW font{};
  ASSERT_EQ(GetObjectW(window.LabelFont(), sizeof font, &font), static_cast<int>(sizeof font));
  EXPECT_EQ(font.lfHeight, -kLabelCharHeight);  // the character height, without leading

  // Drawn over magenta, black text leaves every pixel a shade between the two: green stays 0
  // wherever no background was painted.
  const ControlDef& def = Control(ControlId::k透明标签1);
  NativeLabel label(def);
  label.Attach(window.Handle());
  Picture picture(def.left + def.width, def.top + def.height, RGB(255, 0, 255));
  label.Paint(picture.Dc(), window.LabelFont());
  int dark = 0;
  int painted = 0;
  for (int y = def.top; y < def.top + def.height; ++y) {
    for (int x = def.left; x < def.left + def.width; ++x) {
      const COLORREF pixel = picture.At(x, y);
      painted += GetGValue(pixel) != 0 ? 1 : 0;
      dark += GetRValue(pixel) < 128 ? 1 : 0;
    }
  }
  EXPECT_EQ(painted, 0);
  EXPECT_GT(dark, 0);  // and the caption was drawn
}

TEST(Look, TheEditBoxesLineIsCentredBetweenTopAndBottomEdge) {
  EventsTo events([] {}, [] {});
  MainWindow window(GetModuleHandleW(nullptr), events);
  ASSERT_TRUE(window.Create());
  for (EditBox* box : {&window.编辑框1(), &window.编辑框2()}) {
    HWND edit = static_cast<NativeEditBox*>(box)->Handle();
    RECT outer{};
    GetWindowRect(edit, &outer);
    RECT client{};
    GetClientRect(edit, &client);
    POINT origin{0, 0};
    ClientToScreen(edit, &origin);
    const LONG above = origin.y - outer.top;
    const LONG below = outer.bottom - (origin.y + client.bottom);
    // The text's line is the client area: as high as a line, the rest split evenly.
    HDC dc = GetDC(edit);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(edit, WM_GETFONT, 0, 0)));
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    ReleaseDC(edit, dc);
    EXPECT_EQ(client.bottom, metrics.tmHeight);
    EXPECT_LE(std::abs(above - below), 1) << above << " above, " << below << " below";
    EXPECT_GT(above, GetSystemMetrics(SM_CYEDGE));
  }
}

TEST(Look, TheButtonShowsItsWholeCaptionAndLooksPressedUnderSpace) {
  int clicks = 0;
  EventsTo events([&clicks] { ++clicks; }, [] {});
  MainWindow window(GetModuleHandleW(nullptr), events);
  ASSERT_TRUE(window.Create());
  HWND button = FindWindowExW(window.Handle(), nullptr, L"TolvaneSuperBtn", nullptr);
  ASSERT_NE(button, nullptr);
  const ControlDef& def = Control(ControlId::k超级按钮1);
  const std::wstring caption = FromGb18030(def.initialText);
  wchar_t text[64] = {};
  GetWindowTextW(button, text, 64);
  EXPECT_EQ(std::wstring(text), caption);

  RECT client{};
  GetClientRect(button, &client);
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  // Inside the edges: only the caption's pixels differ from the face there.
  const RECT inside{client.left + 2, client.top + 2, client.right - 2, client.bottom - 2};
  const auto picture = [&] {
    auto shot = std::make_unique<Picture>(client.right, client.bottom, RGB(255, 0, 255));
    SendMessageW(button, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(shot->Dc()), PRF_CLIENT);
    return shot;
  };
  const std::unique_ptr<Picture> released = picture();
  const LONG released_face = static_cast<LONG>(released->At(inside.left, inside.top));
  const RECT ink = released->Ink(inside, static_cast<COLORREF>(released_face));
  // The caption's width as the font measures all of it (a part would be narrower).
  HDC dc = GetDC(button);
  HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  SIZE whole{};
  GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &whole);
  SIZE lessOne{};
  GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()) - 1, &lessOne);
  SelectObject(dc, old);
  ReleaseDC(button, dc);
  ASSERT_LT(ink.left, ink.right) << "no caption drawn";
  EXPECT_GT(ink.right - ink.left, lessOne.cx) << whole.cx;
  EXPECT_LE(ink.right - ink.left, whole.cx);
  EXPECT_EQ(static_cast<COLORREF>(released_face), face);

  // Space held: the sunken edge (shadow at the top left) and the caption moved.
  SendMessageW(button, WM_KEYDOWN, VK_SPACE, 1);
  const ButtonLook look = LookOf(ButtonStateOf(true, false, false));
  const std::unique_ptr<Picture> pressed = picture();
  EXPECT_EQ(pressed->At(0, 0), GetSysColor(COLOR_BTNSHADOW));
  EXPECT_EQ(pressed->At(client.right - 1, client.bottom - 1), GetSysColor(COLOR_BTNHIGHLIGHT));
  const COLORREF pressedFace = pressed->At(inside.left, inside.top);
  EXPECT_EQ(pressedFace,
            look.lightFace ? RGB(LightenFace({GetRValue(face), GetGValue(face), GetBValue(face)}).r,
                                 LightenFace({GetRValue(face), GetGValue(face), GetBValue(face)}).g,
                                 LightenFace({GetRValue(face), GetGValue(face), GetBValue(face)}).b)
                           : face);
  const RECT moved = pressed->Ink(inside, pressedFace);
  EXPECT_EQ(moved.left - ink.left, look.captionOffset);
  EXPECT_EQ(moved.top - ink.top, look.captionOffset);
  EXPECT_EQ(clicks, 0);
  SendMessageW(button, WM_KEYUP, VK_SPACE, static_cast<LPARAM>(0xC0000001U));
  EXPECT_EQ(clicks, 1);
}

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
