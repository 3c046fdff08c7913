#include "render/browser.h"

#include <algorithm>
#include <charconv>
#include <optional>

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

std::vector<std::string> ProfileFlags(const std::filesystem::path& profile) {
  return {"--user-data-dir=" + profile.string(),
          "--crash-dumps-dir=" + (profile / "crashes").string()};
}

Browser::Browser(const std::string& executable, const std::vector<std::string>& args,
                 std::size_t memoryLimit)
    : process_(std::make_unique<BrowserProcess>(executable, args, memoryLimit)) {
  alive_ = true;
  reader_ = std::thread([this] {
    try {
      ReadLoop();
    } catch (...) {
      // A message of the wrong shape, or no memory for one: the browser is of no more use.
      MarkDead("the browser broke the protocol");
      process_->Kill();
    }
  });
}

Browser::~Browser() {
  if (alive_) {
    Call("Browser.close", nlohmann::json::object(), "", Clock::now() + std::chrono::seconds(2));
  }
  process_->End(Clock::now() + std::chrono::seconds(3));
  process_->StopReading();
  if (reader_.joinable()) {
    reader_.join();
  }
  process_.reset();  // and its profile folder with it
}

bool Browser::Send(const std::string& message) {
  std::lock_guard lock(writeMutex_);
  return process_->Write(message);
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
    const std::size_t n = process_->Read(chunk, sizeof chunk);
    if (n == 0) {
      MarkDead("the browser closed its protocol socket");
      return;
    }
    std::string_view data(chunk, n);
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
