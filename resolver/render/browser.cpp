#include "render/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace tolvane::resolver::render {
namespace {

// The longest protocol message read. The page decides the size of some (the headers of its
// requests, the addresses it asks for): a longer one is skipped to its end and fails the
// session it belongs to, not the browser every other render shares.
constexpr std::size_t kMaxMessage = 32 * 1024 * 1024;
// What is kept of a skipped message's two ends: an answer's "id" comes first, an event's
// "sessionId" last.
constexpr std::size_t kKeptEnd = 4096;

// The call an over-long message answers: Chromium writes an answer's "id" first. Nothing for
// an event (whose parameters the page may fill with any text).
std::optional<std::int64_t> LeadingId(std::string_view head) {
  constexpr std::string_view kStart = "{\"id\":";
  if (head.rfind(kStart, 0) != 0) {
    return std::nullopt;
  }
  head.remove_prefix(kStart.size());
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(head.data(), head.data() + head.size(), id);
  if (error != std::errc{} || end == head.data() || end == head.data() + head.size() ||
      (*end != ',' && *end != '}')) {
    return std::nullopt;
  }
  return id;
}

// The session an over-long message belongs to: Chromium writes "sessionId" last, so the
// message must end with it.
std::string TrailingSession(std::string_view tail) {
  constexpr std::string_view kKey = ",\"sessionId\":\"";
  if (tail.size() < 2 || tail.substr(tail.size() - 2) != "\"}") {
    return {};
  }
  tail.remove_suffix(2);
  const auto at = tail.rfind(kKey);
  if (at == std::string_view::npos) {
    return {};
  }
  const std::string_view session = tail.substr(at + kKey.size());
  const bool plain = !session.empty() && std::all_of(session.begin(), session.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
  });
  return plain ? std::string(session) : std::string();
}

// The environment of the browser: the resolver's, with the home and XDG folders in `profile`.
std::vector<std::string> BrowserEnvironment(const std::filesystem::path& profile) {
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
  environment.push_back("HOME=" + profile.string());
  environment.push_back("XDG_CONFIG_HOME=" + (profile / ".config").string());
  environment.push_back("XDG_CACHE_HOME=" + (profile / ".cache").string());
  environment.push_back("XDG_DATA_HOME=" + (profile / ".local/share").string());
  environment.push_back("XDG_STATE_HOME=" + (profile / ".local/state").string());
  return environment;
}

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
  std::string pattern = (base / "tolvane-render-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(),
                            "the browser's profile folder " + pattern + " could not be made");
  }
  return pattern;
}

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

}  // namespace

void Inbox::Push(DevToolsEvent event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  ready_.notify_all();
}

void Inbox::Close(std::string why) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      why_ = std::move(why);
    }
    closed_ = true;
  }
  ready_.notify_all();
}

std::string Inbox::Why() {
  std::lock_guard lock(mutex_);
  return why_;
}

bool Inbox::Closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::optional<DevToolsEvent> Inbox::Next(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  ready_.wait_until(lock, deadline, [&] { return !events_.empty() || closed_; });
  if (events_.empty()) {
    return std::nullopt;
  }
  DevToolsEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

Browser::Browser(const std::string& executable, const std::vector<std::string>& args)
    : profile_(MakeProfileFolder()) {
  int pair[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    const int failure = errno;
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
    throw std::system_error(failure, std::generic_category(),
                            "the browser's protocol socket could not be made");
  }
  socket_.Reset(pair[0]);
  UniqueFd childEnd(pair[1]);
  // A browser that stops reading must not block a render for ever.
  timeval sendTimeout{5, 0};
  setsockopt(socket_.Get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);

  std::vector<std::string> argv{executable};
  argv.push_back("--user-data-dir=" + profile_.string());
  argv.push_back("--crash-dumps-dir=" + (profile_ / "crashes").string());
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (std::string& arg : argv) {
    raw.push_back(arg.data());
  }
  raw.push_back(nullptr);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.Get(), 1, "/dev/null", O_WRONLY, 0);
  if (std::getenv("TOLVANE_RENDER_BROWSER_LOG") == nullptr) {
    posix_spawn_file_actions_addopen(actions.Get(), 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(actions.Get(), childEnd.Get(), 3);
  posix_spawn_file_actions_adddup2(actions.Get(), childEnd.Get(), 4);
  posix_spawn_file_actions_addclosefrom_np(actions.Get(), 5);
  SpawnAttributes attributes;
  posix_spawnattr_setflags(attributes.Get(),
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(attributes.Get(), 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attributes.Get(), &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(attributes.Get(), &defaults);

  std::vector<std::string> environment = BrowserEnvironment(profile_);
  std::vector<char*> rawEnvironment;
  rawEnvironment.reserve(environment.size() + 1);
  for (std::string& entry : environment) {
    rawEnvironment.push_back(entry.data());
  }
  rawEnvironment.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, executable.c_str(), actions.Get(), attributes.Get(),
                                  raw.data(), rawEnvironment.data());
  if (spawned != 0) {
    pid_ = -1;
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
    // posix_spawn returns the error number (glibc: that of the exec in the child).
    throw std::system_error(spawned, std::generic_category(),
                            "the browser " + executable + " could not be started");
  }
  alive_ = true;
  reader_ = std::thread([this] {
    try {
      ReadLoop();
    } catch (...) {
      // A message of the wrong shape, or no memory for one: the browser is of no more use.
      MarkDead("the browser broke the protocol");
      kill(-pid_, SIGKILL);
    }
  });
}

Browser::~Browser() {
  if (alive_) {
    Call("Browser.close", nlohmann::json::object(), "", Clock::now() + std::chrono::seconds(2));
  }
  if (pid_ > 0) {
    if (!Exited(pid_, Clock::now() + std::chrono::seconds(3))) {
      kill(-pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    // The renderer and helper processes left behind by a killed browser go with its group.
    kill(-pid_, SIGKILL);
  }
  shutdown(socket_.Get(), SHUT_RDWR);
  if (reader_.joinable()) {
    reader_.join();
  }
  std::error_code ignored;
  std::filesystem::remove_all(profile_, ignored);
}

bool Browser::Send(const std::string& message) {
  std::lock_guard lock(writeMutex_);
  std::size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t n =
        send(socket_.Get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

Reply Browser::Call(const std::string& method, nlohmann::json params, const std::string& session,
                    Clock::time_point deadline) {
  Pending pending;
  std::int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (!alive_) {
      pending.reply.error = "the browser is gone";
      return pending.reply;
    }
    id = nextId_++;
    pending_[id] = &pending;
  }
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) {
    message["sessionId"] = session;
  }
  std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\0');
  const bool sent = Send(text);
  std::unique_lock lock(mutex_);
  if (!sent) {
    pending_.erase(id);
    pending.reply.error = "the browser is gone";
    return pending.reply;
  }
  answered_.wait_until(lock, deadline, [&] { return pending.done; });
  pending_.erase(id);
  if (!pending.done) {
    pending.reply.error = alive_ ? "the browser did not answer in time" : "the browser is gone";
  }
  return pending.reply;
}

std::shared_ptr<Inbox> Browser::Listen(const std::string& session) {
  auto inbox = std::make_shared<Inbox>();
  std::lock_guard lock(mutex_);
  if (!alive_) {
    inbox->Close();
  }
  inboxes_[session] = inbox;
  return inbox;
}

void Browser::Forget(const std::string& session) {
  std::lock_guard lock(mutex_);
  inboxes_.erase(session);
  credentials_.erase(session);
}

void Browser::AnswerProxyAuth(const std::string& session, std::string user, std::string password) {
  std::lock_guard lock(mutex_);
  credentials_[session] = Credentials{std::move(user), std::move(password), 0};
}

void Browser::AnswerFetch(const std::string& method, const std::string& session,
                          const nlohmann::json& params) {
  // A proxy that turns down its own credentials again and again is not fed them forever.
  constexpr std::size_t kMaxAnswers = 4096;
  const std::string requestId = params.value("requestId", "");
  nlohmann::json message;
  {
    std::lock_guard lock(mutex_);
    auto found = credentials_.find(session);
    if (found == credentials_.end() || requestId.empty()) {
      return;
    }
    if (method == "Fetch.requestPaused") {
      // Only challenges are wanted; a paused request goes on as it was.
      message = {{"method", "Fetch.continueRequest"}, {"params", {{"requestId", requestId}}}};
    } else {
      const bool proxy =
          params.value("authChallenge", nlohmann::json::object()).value("source", "") == "Proxy";
      nlohmann::json response = {{"response", "CancelAuth"}};
      if (proxy && found->second.answered < kMaxAnswers) {
        ++found->second.answered;
        response = {{"response", "ProvideCredentials"},
                    {"username", found->second.user},
                    {"password", found->second.password}};
      }
      message = {{"method", "Fetch.continueWithAuth"},
                 {"params", {{"requestId", requestId}, {"authChallengeResponse", response}}}};
    }
    // The answer's reply is waited for by no one: its id has no pending call.
    message["id"] = nextId_++;
    message["sessionId"] = session;
  }
  std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\0');
  Send(text);
}

void Browser::ReadLoop() {
  std::string buffer;
  // While a message over the cap is skipped: its first and last bytes.
  bool skipping = false;
  std::string head;
  std::string tail;
  char chunk[65536];
  while (true) {
    const ssize_t n = recv(socket_.Get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      MarkDead("the browser closed its protocol socket");
      return;
    }
    std::string_view data(chunk, static_cast<std::size_t>(n));
    if (skipping) {
      const auto end = data.find('\0');
      tail.append(data.substr(0, end));
      if (tail.size() > kKeptEnd) {
        tail.erase(0, tail.size() - kKeptEnd);
      }
      if (end == std::string_view::npos) {
        continue;
      }
      DropOversized(head, tail);
      skipping = false;
      head.clear();
      tail.clear();
      data.remove_prefix(end + 1);
    }
    buffer.append(data);
    std::size_t start = 0;
    for (std::size_t end = buffer.find('\0'); end != std::string::npos;
         end = buffer.find('\0', start)) {
      Dispatch(std::string_view(buffer).substr(start, end - start));
      start = end + 1;
    }
    buffer.erase(0, start);
    if (buffer.size() > kMaxMessage) {
      skipping = true;
      head = buffer.substr(0, kKeptEnd);
      tail = buffer.substr(buffer.size() - kKeptEnd);
      std::string().swap(buffer);
    }
  }
}

void Browser::DropOversized(std::string_view head, std::string_view tail) {
  const std::string why = "the page made the browser send a protocol message over " +
                          std::to_string(kMaxMessage / (1024 * 1024)) + " MiB";
  std::shared_ptr<Inbox> inbox;
  {
    std::lock_guard lock(mutex_);
    if (const auto id = LeadingId(head)) {
      // An answer: its call fails, and the session goes on.
      if (auto found = pending_.find(*id); found != pending_.end()) {
        found->second->reply.ok = false;
        found->second->reply.error = why;
        found->second->done = true;
        answered_.notify_all();
      }
      return;
    }
    const std::string session = TrailingSession(tail);
    if (auto found = inboxes_.find(session); !session.empty() && found != inboxes_.end()) {
      inbox = found->second;
    }
  }
  // An event of no known session is dropped: it stands for nothing in flight.
  if (inbox) {
    inbox->Close(why);
  }
}

void Browser::Dispatch(std::string_view text) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) {
    return;
  }
  if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(id->get<std::int64_t>());
    if (found == pending_.end()) {
      return;
    }
    Reply& reply = found->second->reply;
    if (auto error = message.find("error"); error != message.end()) {
      reply.ok = false;
      reply.error = error->is_object() ? error->value("message", "protocol error") : "error";
    } else {
      reply.ok = true;
      reply.result = message.value("result", nlohmann::json::object());
    }
    found->second->done = true;
    answered_.notify_all();
    return;
  }
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) {
    return;
  }
  const std::string& name = method->get_ref<const std::string&>();
  if (name == "Fetch.authRequired" || name == "Fetch.requestPaused") {
    AnswerFetch(name, message.value("sessionId", ""),
                message.value("params", nlohmann::json::object()));
    return;
  }
  std::shared_ptr<Inbox> inbox;
  {
    std::lock_guard lock(mutex_);
    auto found = inboxes_.find(message.value("sessionId", ""));
    if (found == inboxes_.end()) {
      return;
    }
    inbox = found->second;
  }
  inbox->Push({method->get<std::string>(), message.value("params", nlohmann::json::object())});
}

void Browser::MarkDead(const std::string& why) {
  std::lock_guard lock(mutex_);
  alive_ = false;
  for (auto& [id, pending] : pending_) {
    pending->reply.ok = false;
    pending->reply.error = why;
    pending->done = true;
  }
  answered_.notify_all();
  for (auto& [session, inbox] : inboxes_) {
    inbox->Close();
  }
}

}  // namespace tolvane::resolver::render
