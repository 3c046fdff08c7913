// The browser on Linux: posix_spawn with one end of a socket pair at descriptors 3 and 4, in a
// process group of its own (killed as a whole), its sizes read from /proc.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "render/browser_pool.h"
#include "render/browser_process.h"
#include "render/render.h"
#include "render/unique_fd.h"

extern char** environ;

namespace tolvane::resolver {

std::string DefaultBrowser() {
  // Debian's chromium package: the binary itself, not the wrapper script in /usr/bin, which
  // reads /etc/chromium.d and adds flags of its own.
  return "/usr/lib/chromium/chromium";
}

}  // namespace tolvane::resolver

namespace tolvane::resolver::render {
namespace {

using Clock = std::chrono::steady_clock;

// The environment of the browser: the resolver's, with the home and XDG folders in `profile`.
std::vector<std::string> BrowserEnvironment(const std::filesystem::path& profile) {
  // The "=" is part of each prefix, so "HOME=/root" is left out while "HOMEPAGE=x" is kept.
  static constexpr std::string_view kMoved[] = {
      "HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "XDG_DATA_HOME=", "XDG_STATE_HOME="};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (std::none_of(std::begin(kMoved), std::end(kMoved),
                     [&](std::string_view name) { return text.rfind(name, 0) == 0; })) {
      environment.emplace_back(text);
    }
  }
  // Added after the inherited values were left out, so each name occurs once and no lookup can
  // find the old folder.
  environment.push_back("HOME=" + profile.string());
  environment.push_back("XDG_CONFIG_HOME=" + (profile / ".config").string());
  environment.push_back("XDG_CACHE_HOME=" + (profile / ".cache").string());
  environment.push_back("XDG_DATA_HOME=" + (profile / ".local/share").string());
  environment.push_back("XDG_STATE_HOME=" + (profile / ".local/state").string());
  return environment;
}

// Ties the init and destroy calls of the spawn file actions to a scope, so they are released when
// the constructor throws too. Not copyable, because two copies would destroy the same object
// twice.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* Get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

std::filesystem::path MakeProfileFolder() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) {
    base = "/tmp";
  }
  // mkdtemp replaces the six X in place and creates the folder for this user alone, so afterwards
  // the string is the real path.
  std::string pattern = (base / "tolvane-render-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(),
                            "the browser's profile folder " + pattern + " could not be made");
  }
  return pattern;
}

// Polls every 10 ms and reaps the child when it has exited. The check comes before the deadline
// test, so a deadline already past still gets one look. ECHILD means there is no such child left
// to wait for, which counts as exited.
bool Exited(pid_t pid, Clock::time_point deadline) {
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reads in chunks to the end because files in /proc report no useful size. It stops at 64 KiB, and
// a file that cannot be opened, such as that of a process just gone, gives an empty string.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char chunk[4096];
  while (in && text.size() < 64 * 1024) {
    in.read(chunk, sizeof chunk);
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

// The "Pss:" of /proc/PID/smaps_rollup in bytes; 0 when it cannot be read.
std::size_t ProportionalSize(const std::string& base) {
  const std::string rollup = ReadSmallFile(base + "/smaps_rollup");
  // The newline and the colon pin the exact field: "SwapPss:" and "Pss_Anon:" do not match. The
  // number starts after these five characters and is in KiB, so "Pss:    2048 kB" gives 2097152
  // bytes.
  const auto at = rollup.find("\nPss:");
  if (at == std::string::npos) {
    return 0;
  }
  std::istringstream line(rollup.substr(at + 5, 64));
  std::size_t kib = 0;
  line >> kib;
  return kib * 1024;
}

}  // namespace

struct BrowserProcess::State {
  std::filesystem::path profile;
  UniqueFd socket;
  pid_t pid = -1;
  // Atomic because Kill may be called from a thread other than the one in End. Once true, the pid
  // is no longer our child, and both do nothing.
  std::atomic<bool> reaped{false};
};

// Makes the profile folder, then the socket pair, then the process. The destructor does not run
// when a constructor throws, so the failure paths after the folder is made remove it themselves.
BrowserProcess::BrowserProcess(const std::string& executable, const std::vector<std::string>& args,
                               std::size_t /*memoryLimit: the pool's memory watch bounds it*/)
    : state_(std::make_unique<State>()) {
  state_->profile = MakeProfileFolder();
  int pair[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    // Saved first, because removing the folder can overwrite errno.
    const int failure = errno;
    std::error_code ignored;
    std::filesystem::remove_all(state_->profile, ignored);
    throw std::system_error(failure, std::generic_category(),
                            "the browser's protocol socket could not be made");
  }
  state_->socket.Reset(pair[0]);
  // Our copy of the child's end goes when the constructor returns. If it stayed open, Read would
  // not see the stream end when the browser exits.
  UniqueFd childEnd(pair[1]);
  // A browser that stops reading must not block a render for ever.
  timeval sendTimeout{5, 0};
  setsockopt(state_->socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);

  std::vector<std::string> argv{executable};
  for (std::string& flag : ProfileFlags(state_->profile)) {
    argv.push_back(std::move(flag));
  }
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers refer into the strings of argv, which must not change or move until the spawn.
  // The list ends with a null pointer, as exec requires.
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (std::string& arg : argv) {
    raw.push_back(arg.data());
  }
  raw.push_back(nullptr);

  SpawnActions actions;
  // The child carries these actions out in the order they are added.
  posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.Get(), 1, "/dev/null", O_WRONLY, 0);
  // Setting the variable to any value, even an empty one, leaves the browser's error output on the
  // resolver's own.
  if (std::getenv("TOLVANE_RENDER_BROWSER_LOG") == nullptr) {
    posix_spawn_file_actions_addopen(actions.Get(), 2, "/dev/null", O_WRONLY, 0);
  }
  // A socket carries both directions, so one end serves as descriptor 3, which the browser reads,
  // and 4, which it writes. The copies made by dup2 stay open across exec, unlike the original,
  // which is close-on-exec.
  posix_spawn_file_actions_adddup2(actions.Get(), childEnd.Get(), 3);
  posix_spawn_file_actions_adddup2(actions.Get(), childEnd.Get(), 4);
  // Closes whatever else the resolver has open without close-on-exec, so the browser inherits only
  // descriptors 0 to 4.
  posix_spawn_file_actions_addclosefrom_np(actions.Get(), 5);
  SpawnAttributes attributes;
  // Each flag switches on one of the attributes set below; without it that attribute is ignored.
  posix_spawnattr_setflags(attributes.Get(),
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child the leader of a new group whose id is its own pid. The kills of -pid
  // and ReadBrowserMemory's match on the group rest on this.
  posix_spawnattr_setpgroup(attributes.Get(), 0);
  sigset_t none;
  sigemptyset(&none);
  // A child inherits the signal mask of the thread that spawns it, so signals blocked there would
  // stay blocked in the browser.
  posix_spawnattr_setsigmask(attributes.Get(), &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  // Ignored signals stay ignored across exec, so these three are set back to their default action.
  posix_spawnattr_setsigdefault(attributes.Get(), &defaults);

  std::vector<std::string> environment = BrowserEnvironment(state_->profile);
  std::vector<char*> rawEnvironment;
  rawEnvironment.reserve(environment.size() + 1);
  for (std::string& entry : environment) {
    rawEnvironment.push_back(entry.data());
  }
  rawEnvironment.push_back(nullptr);
  // The executable is taken as a path; PATH is not searched.
  const int spawned = posix_spawn(&state_->pid, executable.c_str(), actions.Get(), attributes.Get(),
                                  raw.data(), rawEnvironment.data());
  if (spawned != 0) {
    // The pid is unspecified after a failed spawn, so it is put back to the value that means no
    // process.
    state_->pid = -1;
    std::error_code ignored;
    std::filesystem::remove_all(state_->profile, ignored);
    // posix_spawn returns the error number (glibc: that of the exec in the child).
    throw std::system_error(spawned, std::generic_category(),
                            "the browser " + executable + " could not be started");
  }
}

BrowserProcess::~BrowserProcess() {
  // A deadline of now gives the browser one check and then kills it. This comes before the folder
  // is removed, so that the browser is not still writing there.
  End(Clock::now());
  std::error_code ignored;
  std::filesystem::remove_all(state_->profile, ignored);
}

// Sends until all bytes are out, as send may take only a part: of 100 bytes with 60 accepted, the
// next round sends the other 40. One message can thus take several sends, and nothing here keeps
// two writers apart. Empty input succeeds without a send.
bool BrowserProcess::Write(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed socket into an error; otherwise SIGPIPE could end the
    // resolver.
    const ssize_t n =
        send(state_->socket.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Includes the send timeout: when it expires with nothing sent, send fails with EAGAIN. Some
    // of the message may already have gone out by then.
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t BrowserProcess::Read(char* buffer, std::size_t size) {
  while (true) {
    const ssize_t n = recv(state_->socket.Get(), buffer, size, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // End of stream and errors both become 0, so the caller has one condition for stopping.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

void BrowserProcess::StopReading() {
  // Shutdown wakes a recv blocked in another thread and leaves the descriptor open, so its number
  // cannot be reused under that thread. It closes both directions: later writes fail too.
  shutdown(state_->socket.Get(), SHUT_RDWR);
}

void BrowserProcess::End(Clock::time_point deadline) {
  const pid_t pid = state_->pid;
  if (pid <= 0 || state_->reaped) {
    return;
  }
  // When Exited returns true it has already reaped the browser. Otherwise the whole group is
  // killed and the blocking waitpid collects the browser, so that no zombie is left.
  if (!Exited(pid, deadline)) {
    kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  state_->reaped = true;
  // The renderer and helper processes left behind by a killed browser go with its group.
  kill(-pid, SIGKILL);
}

// Sends the signal and returns without reaping; End, at the latest from the destructor, still has
// to collect the process.
void BrowserProcess::Kill() {
  if (state_->pid > 0 && !state_->reaped) {
    kill(-state_->pid, SIGKILL);
  }
}

pid_t BrowserProcess::Pid() const {
  return state_->pid;
}

bool BrowserNeedsNoSandbox() {
  // The effective user is what counts, so a program running with root's rights through setuid is
  // included.
  return geteuid() == 0;
}

void EndProcess(pid_t pid) {
  // The pid must be positive: 0 would signal the resolver's own process group, and -1 every
  // process it may signal.
  kill(pid, SIGKILL);
}

// Walks /proc and adds up the processes in the browser's group. If the group is not positive or
// /proc cannot be opened, all sizes are 0. Processes come and go during the walk, so one whose
// stat cannot be read is passed over.
BrowserMemory ReadBrowserMemory(pid_t group) {
  BrowserMemory memory;
  if (group <= 0) {
    return memory;
  }
  const long page = sysconf(_SC_PAGESIZE);
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) {
    return memory;
  }
  while (const dirent* entry = readdir(proc.get())) {
    pid_t pid = 0;
    const std::string_view name = entry->d_name;
    // The whole name must be a number: "1234" is a process, while "self" and "12ab" are skipped.
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc{} || end != name.data() + name.size()) {
      continue;
    }
    const std::string base = "/proc/" + std::string(name);
    // stat: "pid (comm) state ppid pgrp ..."; the command name may hold spaces and parentheses.
    const std::string stat = ReadSmallFile(base + "/stat");
    // Searching from the end finds the parenthesis that closes the command name: in "42 (a) b) S 1
    // 40" the fields after it are state S, parent 1 and group 40.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    long processGroup = 0;
    fields >> state >> parent >> processGroup;
    if (!fields || processGroup != group) {
      continue;
    }
    // The proportional size: the pages the browser's processes share (they are forked from
    // one another) counted once in the sum, not once per process.
    std::size_t bytes = ProportionalSize(base);
    if (bytes == 0) {
      // Used when no proportional size could be read. The second field counts resident pages: 5000
      // pages of 4096 bytes are 20480000 bytes. Shared pages are then counted in every process
      // that holds them.
      std::istringstream statm(ReadSmallFile(base + "/statm"));
      std::size_t size = 0;
      std::size_t resident = 0;
      statm >> size >> resident;
      bytes = resident * static_cast<std::size_t>(page > 0 ? page : 4096);
    }
    memory.total += bytes;
    // The arguments in cmdline are separated by zero bytes; the string keeps them, so the search
    // covers all arguments. The total above includes the renderers as well.
    if (ReadSmallFile(base + "/cmdline").find("--type=renderer") != std::string::npos) {
      memory.renderers.emplace_back(pid, bytes);
      memory.largestRenderer = std::max(memory.largestRenderer, bytes);
    }
  }
  return memory;
}

}  // namespace tolvane::resolver::render
