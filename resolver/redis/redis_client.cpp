/*
 * Keeps a pool of blocking hiredis connections and one flag that says whether Redis can be used.
 * Command borrows a connection, runs one request on it and gives it back; a failed connection is
 * closed, and MarkDown turns the flag off, drops the idle ones and wakes the reconnecting task,
 * whose Reconnect ends in MarkUp. The pool, the count of open connections and the generation
 * number change under mutex_, while connects and commands run outside it. The generation tells
 * connections opened before an outage from those opened since.
 */
#include "redis/redis_client.h"

#include "log/log_line.h"

#include <hiredis/hiredis.h>
#include <signal.h>

#include <cstdio>

namespace tolvane::resolver {
namespace detail {

struct ContextDeleter {
  void operator()(redisContext* context) const { redisFree(context); }
};
struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};

// One connection and the value of generation_ it was opened under. GiveBack and MarkDown compare
// it with the present value, so a connection that outlived an outage is neither pooled again nor
// able to report a new outage.
struct RedisConnection {
  std::unique_ptr<redisContext, ContextDeleter> context;
  std::uint64_t generation = 0;
};

}  // namespace detail
namespace {

using OwnedReply = std::unique_ptr<redisReply, detail::ReplyDeleter>;

// 1500 ms becomes {1, 500000}: whole seconds, and the rest in microseconds. The floor of 1 ms
// matters because a socket timeout of zero means waiting without end.
timeval ToTimeval(std::chrono::milliseconds duration) {
  const auto ms = std::max<long long>(1, duration.count());
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

// Copies a reply into plain values, so that the hiredis reply can be freed when Run returns.
// Arrays are converted element by element through recursion; nil and the types not listed keep the
// default kNil.
RedisReply Convert(const redisReply& reply) {
  RedisReply out;
  switch (reply.type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::kString;
      out.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::kStatus;
      out.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::kError;
      out.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::kInteger;
      out.integer = reply.integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::kArray;
      out.elements.reserve(reply.elements);
      for (std::size_t i = 0; i < reply.elements; ++i) {
        out.elements.push_back(Convert(*reply.element[i]));
      }
      break;
    default:
      break;
  }
  return out;
}

// Nothing when the connection failed (it is then unusable: hiredis sets err for good).
std::optional<RedisReply> Run(redisContext& context,
                              const std::vector<std::string_view>& arguments) {
  // hiredis wants pointers and lengths in two parallel arrays. With explicit lengths the views
  // need no terminating zero and may hold one inside.
  std::vector<const char*> pointers;
  std::vector<std::size_t> lengths;
  pointers.reserve(arguments.size());
  lengths.reserve(arguments.size());
  for (const auto argument : arguments) {
    pointers.push_back(argument.data());
    lengths.push_back(argument.size());
  }
  OwnedReply reply(static_cast<redisReply*>(redisCommandArgv(
      &context, static_cast<int>(arguments.size()), pointers.data(), lengths.data())));
  if (!reply || context.err != 0) {
    return std::nullopt;
  }
  return Convert(*reply);
}

void IgnoreSigpipe() {
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }
}

}  // namespace

// options_ is declared before backoff_, so backoff_ reads the options already moved into the
// member.
RedisClient::RedisClient(RedisAddress address, Housekeeping& housekeeping, RedisOptions options)
    : address_(std::move(address)), options_(std::move(options)), backoff_(options_.retryFirst) {
  IgnoreSigpipe();
  std::string error;
  bool connected = false;
  if (auto connection = Connect(&error)) {
    connected = true;
    std::lock_guard lock(mutex_);
    connection->generation = generation_;
    idle_.push_back(std::move(connection));
    open_ = 1;
    everAvailable_ = true;
    available_.store(true, std::memory_order_release);
    if (options_.availabilityChanged) {
      options_.availabilityChanged(true);
    }
  } else {
    Say("tolvane-resolver: redis " + address_.Describe() + " unavailable (" + error +
        "); going on with local state");
    if (options_.availabilityChanged) {
      options_.availabilityChanged(false);
    }
  }
  // Unavailable from the start: the first attempt after the first backoff, as after an outage.
  waited_ = !connected;
  // Registered after waited_ is set, because Reconnect reads it on the housekeeping thread. After
  // a failed start the first run comes once retryFirst is over and tries right away instead of
  // waiting a second time.
  reconnecting_ = housekeeping.Every(connected ? Housekeeping::kIdle : options_.retryFirst,
                                     [this] { return Reconnect(); });
}

RedisClient::~RedisClient() {
  reconnecting_.reset();
}

// Opens, sets up and tests one connection; on failure it returns null with the reason in `error`,
// and the unique_ptr frees the half-made context. It reads only the constant address and options,
// so it needs no lock and several threads may run it side by side.
RedisClient::Connection RedisClient::Connect(std::string* error) const {
  const auto timeout = ToTimeval(options_.connectTimeout);
  std::unique_ptr<redisContext, detail::ContextDeleter> context(
      address_.socketPath.empty()
          ? redisConnectWithTimeout(address_.host.c_str(), address_.port, timeout)
          : redisConnectUnixWithTimeout(address_.socketPath.c_str(), timeout));
  // hiredis gives null only when it cannot allocate a context; other failures come back as a
  // context with err set, which still has to be freed.
  if (!context || context->err != 0) {
    *error = context ? context->errstr : "out of memory";
    return nullptr;
  }
  if (redisSetTimeout(context.get(), ToTimeval(options_.commandTimeout)) != REDIS_OK) {
    *error = "cannot set the command timeout";
    return nullptr;
  }
  if (address_.socketPath.empty()) {
    redisEnableKeepAlive(context.get());
  }
  // Sends one set-up command and, unlike Command, takes an error reply as a failure too: a wrong
  // password or database number makes the connection useless.
  const auto expect = [&](const std::vector<std::string_view>& command) {
    const auto reply = Run(*context, command);
    if (!reply) {
      *error = context->errstr[0] != '\0' ? context->errstr : "no answer";
      return false;
    }
    if (reply->type == RedisReply::Type::kError) {
      *error = reply->text;
      return false;
    }
    return true;
  };
  if (!address_.password.empty() && !expect({"AUTH", address_.password})) {
    return nullptr;
  }
  const auto database = std::to_string(address_.database);
  // A new connection starts in database 0, so SELECT is needed only for another one.
  if (address_.database != 0 && !expect({"SELECT", database})) {
    return nullptr;
  }
  // A connect can succeed while Redis still refuses commands, for example while it loads its data,
  // so the connection counts only once PING is answered without an error.
  if (!expect({"PING"})) {
    return nullptr;
  }
  auto connection = std::make_unique<detail::RedisConnection>();
  connection->context = std::move(context);
  return connection;
}

std::optional<RedisReply> RedisClient::Command(
    const std::vector<std::string_view>& arguments) noexcept {
  // Reads the atomic flag without the lock, so during an outage callers leave here without
  // queueing on mutex_.
  if (!Available()) {
    return std::nullopt;
  }
  try {
    auto connection = Borrow();
    if (!connection) {
      return std::nullopt;
    }
    auto reply = Run(*connection->context, arguments);
    if (!reply) {
      // Copied before connection.reset(), which frees the context and its errstr.
      const std::string why =
          connection->context->errstr[0] != '\0' ? connection->context->errstr : "no answer";
      const auto generation = connection->generation;
      // Closed, not given back: after a timeout, a late reply could otherwise be read as the
      // answer to the next command. The count goes down only after the close, so that no
      // replacement is opened too early.
      connection.reset();
      {
        std::lock_guard lock(mutex_);
        --open_;
      }
      returned_.notify_one();
      MarkDown(generation, why);
      return std::nullopt;
    }
    GiveBack(std::move(connection));
    return reply;
  } catch (...) {
    // No memory for the arguments or the reply: this call is unavailable, Redis is not.
    return std::nullopt;
  }
}

RedisClient::Connection RedisClient::Borrow() {
  std::unique_lock lock(mutex_);
  // One deadline for the whole wait, however often the loop wakes. Running out of it returns null
  // without MarkDown, since a busy pool is not an outage.
  const auto deadline = std::chrono::steady_clock::now() + options_.commandTimeout;
  while (true) {
    if (!available_.load(std::memory_order_acquire)) {
      return nullptr;
    }
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return connection;
    }
    if (open_ < std::max<std::size_t>(1, options_.connections)) {
      // The place is taken before the lock is let go. With a limit of 16 and 15 open, the first
      // caller makes it 16 and a second one waits instead of opening a 17th.
      ++open_;
      // Read before connecting: if an outage is declared meanwhile, the new connection bears the
      // old number and GiveBack drops it.
      const auto generation = generation_;
      // Connecting can take the whole connect timeout, and other callers must be able to borrow
      // and give back during it.
      lock.unlock();
      std::string error;
      auto connection = Connect(&error);
      if (!connection) {
        {
          std::lock_guard relock(mutex_);
          --open_;
        }
        returned_.notify_one();
        MarkDown(generation, error);
        return nullptr;
      }
      connection->generation = generation;
      return connection;
    }
    if (returned_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return nullptr;
    }
  }
}

void RedisClient::GiveBack(Connection connection) {
  {
    std::lock_guard lock(mutex_);
    if (connection->generation == generation_) {
      idle_.push_back(std::move(connection));
    } else {
      // MarkDown left lent connections in the count, so an outdated one is taken off here, when
      // its borrower is done.
      --open_;
    }
  }
  returned_.notify_one();
}

void RedisClient::MarkDown(std::uint64_t generation, const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    // A connection from before the last outage failing says nothing about Redis now.
    if (generation != generation_ || !available_.load(std::memory_order_acquire)) {
      return;
    }
    ++generation_;
    // Only idle connections leave the count here. With 5 open, 3 of them idle, and one of the 2
    // lent ones failing, Command has made it 4 and this makes it 1: the other lent one, which its
    // borrower takes off later.
    open_ -= idle_.size();
    idle_.clear();
    available_.store(false, std::memory_order_release);
    // Said under the lock, so that the line and the callback of one change never come after
    // those of the next.
    Say("tolvane-resolver: redis " + address_.Describe() + " unavailable (" + why +
        "); going on with local state");
    if (options_.availabilityChanged) {
      options_.availabilityChanged(false);
    }
  }
  // Wakes all waiters, not one: each sees the flag and returns null instead of waiting out its
  // deadline.
  returned_.notify_all();
  reconnecting_->RunSoon();
}

// Puts the one tested connection in the pool, stamped with the present generation, before the flag
// goes up. Borrow opens further ones as callers need them.
void RedisClient::MarkUp(Connection connection) {
  std::lock_guard lock(mutex_);
  connection->generation = generation_;
  idle_.push_back(std::move(connection));
  ++open_;
  available_.store(true, std::memory_order_release);
  Say("tolvane-resolver: redis " + address_.Describe() +
      (everAvailable_ ? " available again" : " available"));
  everAvailable_ = true;
  if (options_.availabilityChanged) {
    options_.availabilityChanged(true);
  }
}

// Runs on the housekeeping thread: woken by MarkDown, it first waits the backoff, then tries
// once per run (one connect, bounded by the connect timeout), doubling the wait up to
// retryMost, until one connection is made.
Housekeeping::Next RedisClient::Reconnect() {
  if (Available()) {
    waited_ = false;
    backoff_ = options_.retryFirst;
    return Housekeeping::kIdle;
  }
  if (!waited_) {
    waited_ = true;
    return backoff_;
  }
  std::string error;
  if (auto connection = Connect(&error)) {
    MarkUp(std::move(connection));
    waited_ = false;
    backoff_ = options_.retryFirst;
    return Housekeeping::kIdle;
  }
  // With the default options the waits are 100, 200, 400, 800, 1600, 3200 and then 5000 ms, as
  // 6400 is cut to retryMost.
  backoff_ = std::min(backoff_ * 2, options_.retryMost);
  return backoff_;
}

// options_.log gets the line whole, LogLine without the leading program name; a line that lacks
// the prefix is passed on uncut.
void RedisClient::Say(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    constexpr std::string_view kName = "tolvane-resolver: ";
    LogLine(std::string_view(line).substr(line.starts_with(kName) ? kName.size() : 0));
  }
}

}  // namespace tolvane::resolver
