// A stand-in for Microsoft Edge in the rendering tier's Windows tests (Wine has no Edge): it
// speaks the DevTools pipe as Chromium does (NUL-terminated JSON read on descriptor 3, answers
// and events written on descriptor 4) and answers the commands the tier sends well enough for a
// render to find the address it is told to report.
//
// Set by the test, inherited through the resolver's environment:
//   TOLVANE_STANDIN_MEDIA  the address its one <video> plays (none: the page plays nothing)
//   TOLVANE_STANDIN_MODE   "answer" (the default), "hang" (answers nothing after Page.navigate),
//                          "exit" (ends when Page.navigate comes, unanswered) or "deaf" (never
//                          reads its descriptor 3)
//   TOLVANE_STANDIN_PROBE_HANDLE  the value of a handle of the test's file
//                          tolvane-standin-probe*: "probe inherited" when it has that file
//                          there, else "probe absent"
//   TOLVANE_STANDIN_LOG    a file it appends "started <profile folder>", "args <its arguments as
//                          a JSON array>" and "navigate <url>" to
// It answers "Tolvane.echo" with the command's parameters (the test's large message both ways).
// Its answers are written in pieces split inside a message, and several messages in one write,
// so that the tier's reader must put the framing together itself.
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void Log(const std::string& line) {
  const std::string path = Env("TOLVANE_STANDIN_LOG");
  if (!path.empty()) {
    std::ofstream(path, std::ios::app) << line << "\n";
  }
}

HANDLE Descriptor(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

bool WriteAll(HANDLE out, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!WriteFile(out, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                   nullptr) ||
        written == 0) {
      return false;
    }
    done += written;
  }
  return true;
}

// The messages of one answer: split in two writes, the cut inside the first message.
bool Send(HANDLE out, const std::vector<json>& messages) {
  std::string bytes;
  for (const json& message : messages) {
    bytes += message.dump();
    bytes.push_back('\0');
  }
  const std::size_t cut = bytes.size() / 3;
  return WriteAll(out, bytes.substr(0, cut)) && WriteAll(out, bytes.substr(cut));
}

// Its arguments in UTF-8, read from the wide command line as Chromium reads it (main's argv is
// in the ANSI code page).
std::vector<std::string> Arguments() {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide != nullptr && i < count; ++i) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
    arg.pop_back();  // the terminating NUL
    args.push_back(std::move(arg));
  }
  LocalFree(wide);
  return args;
}

}  // namespace

int main() {
  const std::vector<std::string> args = Arguments();
  std::string profile;
  for (const std::string& arg : args) {
    if (arg.rfind("--user-data-dir=", 0) == 0) {
      profile = arg.substr(16);
    }
  }
  HANDLE in = Descriptor(3);
  HANDLE out = Descriptor(4);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || profile.empty()) {
    std::fprintf(stderr, "standin: no DevTools pipe at descriptors 3 and 4, or no profile\n");
    return 2;
  }
  // Something in the profile, as a browser leaves there, for the test to see it removed.
  std::filesystem::create_directories(std::filesystem::path(profile) / "Default");
  std::ofstream(std::filesystem::path(profile) / "Default" / "Preferences") << "{}";
  Log("started " + profile);
  Log("args " + json(args).dump());
  // A file handle the test made inheritable: named by its path when it came with the start.
  if (const std::string probe = Env("TOLVANE_STANDIN_PROBE_HANDLE"); !probe.empty()) {
    const auto value = static_cast<std::uintptr_t>(std::stoull(probe));
    wchar_t path[MAX_PATH] = {};
    const DWORD size =
        GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(value), path, MAX_PATH, 0);
    const bool named = size > 0 && size < MAX_PATH &&
                       std::wstring(path).find(L"tolvane-standin-probe") != std::wstring::npos;
    Log(std::string("probe ") + (named ? "inherited" : "absent"));
  }

  const std::string media = Env("TOLVANE_STANDIN_MEDIA");
  const std::string mode = Env("TOLVANE_STANDIN_MODE");
  if (mode == "deaf") {
    Sleep(INFINITE);  // reads nothing: the tier's writes fill the pipe
  }
  int contexts = 0;
  int targets = 0;
  bool hanging = false;
  std::string buffer;
  char chunk[4096];
  while (true) {
    DWORD got = 0;
    if (!ReadFile(in, chunk, sizeof chunk, &got, nullptr) || got == 0) {
      std::fprintf(stderr, "standin: descriptor 3 ended (error %lu)\n", GetLastError());
      return 0;  // the tier closed its end
    }
    buffer.append(chunk, got);
    for (std::size_t end = buffer.find('\0'); end != std::string::npos; end = buffer.find('\0')) {
      const json message = json::parse(buffer.substr(0, end), nullptr, false);
      buffer.erase(0, end + 1);
      if (!message.is_object() || hanging) {
        continue;
      }
      const std::string method = message.value("method", "");
      const std::string session = message.value("sessionId", "");
      json answer = {{"id", message.value("id", 0)}, {"result", json::object()}};
      std::vector<json> events;
      if (!session.empty()) {
        answer["sessionId"] = session;
      }
      if (method == "Browser.getVersion") {
        answer["result"] = {{"protocolVersion", "1.3"}, {"product", "StandIn/1.0"}};
      } else if (method == "Target.createBrowserContext") {
        answer["result"] = {{"browserContextId", "C" + std::to_string(++contexts)}};
      } else if (method == "Target.createTarget") {
        answer["result"] = {{"targetId", "T" + std::to_string(++targets)}};
      } else if (method == "Target.attachToTarget") {
        // A session id of hexadecimal digits, as Chromium's.
        answer["result"] = {{"sessionId", "5e55" + std::to_string(targets)}};
      } else if (method == "Page.navigate") {
        const std::string url = message.value("params", json::object()).value("url", "");
        Log("navigate " + url);
        if (mode == "exit") {
          return 3;
        }
        if (mode == "hang") {
          hanging = true;
          continue;
        }
        answer["result"] = {{"frameId", "F" + std::to_string(targets)}, {"loaderId", "L1"}};
        events.push_back({{"method", "Page.loadEventFired"},
                          {"params", {{"timestamp", 1.0}}},
                          {"sessionId", session}});
      } else if (method == "Runtime.evaluate") {
        json players = json::array();
        if (!media.empty()) {
          players.push_back({{"src", media},
                             {"video", true},
                             {"area", 640 * 360},
                             {"controls", true},
                             {"autoplay", true}});
        }
        answer["result"] = {{"result", {{"type", "object"}, {"value", players}}}};
      } else if (method == "Tolvane.echo") {
        // Not Chromium's: the test's own, its parameters back as the result.
        answer["result"] = message.value("params", json::object());
      } else if (method == "Browser.close") {
        Send(out, {answer});
        return 0;
      }
      std::vector<json> messages{answer};
      messages.insert(messages.end(), events.begin(), events.end());
      if (!Send(out, messages)) {
        std::fprintf(stderr, "standin: writing to descriptor 4 failed (error %lu)\n",
                     GetLastError());
        return 0;
      }
    }
  }
}
