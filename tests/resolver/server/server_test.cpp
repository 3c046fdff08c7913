// The HTTP server in-process on an ephemeral loopback port, over a service whose pages come
// from a fake source: keep-alive, pipelining, the Host rule, busy answers, and clients that
// try to hold every connection.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "fake_source.h"
#include "http/answer_page.h"
#include "http/server.h"
#include "resolve/text_between.h"

namespace tolvane::resolver {
namespace {

using namespace std::chrono_literals;
using testing::FakeSource;
using testing::RawClient;
using Clock = std::chrono::steady_clock;

constexpr char kPage[] = "https://p.example/video.html";

class Server : public ::testing::Test {
 protected:
  // `wrap`, when given, makes the service's source in front of the fake one.
  using Wrap = std::function<std::unique_ptr<PageSource>(FakeSource&)>;
  void Start(ServiceOptions service = {}, ServerOptions server = {}, const Wrap& wrap = {}) {
    auto source = std::make_unique<FakeSource>();
    source_ = source.get();
    source_->ServeVideo(kPage, "/media/clip.mp4");
    ServiceSeams seams;
    if (wrap) {
      seams.source = wrap(*source_);
      owned_ = std::move(source);
    } else {
      seams.source = std::move(source);
    }
    seams.formatter = &FormatAnswer;
    service_ = std::make_unique<ResolveService>(service, std::move(seams));
    server_ = std::make_unique<ResolverServer>(*service_, server);
    port_ = server_->Bind("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    run_ = std::async(std::launch::async, [this] { return server_->Run(5s); });
  }
  void TearDown() override {
    if (server_) {
      server_->Stop();
      EXPECT_TRUE(run_.get());
    }
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Get(const std::string& target, const std::string& extra = "") const {
    return "GET " + target + " HTTP/1.1\r\nHost: " + Host() + "\r\n" + extra + "\r\n";
  }
  // One request on a connection of its own.
  RawClient::Answer Ask(const std::string& request, const std::string& from = "127.0.0.1") {
    RawClient client(port_, from);
    client.Send(request);
    auto answers = client.Read(1);
    return answers.empty() ? RawClient::Answer{} : answers.front();
  }

  FakeSource* source_ = nullptr;
  std::unique_ptr<FakeSource> owned_;  // the pages behind another source
  std::unique_ptr<ResolveService> service_;
  std::unique_ptr<ResolverServer> server_;
  std::future<bool> run_;
  int port_ = 0;
};

// Holds one page until Release, past its deadline if need be (as work stuck in a system call
// would); the others come from `pages` at once.
class HoldingSource final : public PageSource {
 public:
  HoldingSource(FakeSource& pages, std::string held) : pages_(pages), held_(std::move(held)) {}
  FetchResult Fetch(const Url& address, Clock::time_point deadline) override {
    if (address.WithoutFragment() == held_) {
      std::unique_lock lock(mutex_);
      ++holding_;
      changed_.notify_all();
      changed_.wait_for(lock, 60s, [this] { return released_; });  // a hang guard
      --holding_;
    }
    return pages_.Fetch(address, deadline);
  }
  MediaCheck CheckMedia(const Url& candidate, const MediaCheckRequest& request,
                        Clock::time_point deadline) override {
    return pages_.CheckMedia(candidate, request, deadline);
  }
  const FetchOptions& Options() const override { return pages_.Options(); }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  bool WaitForHolding() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [this] { return holding_ > 0; });
  }
  std::size_t Holding() {
    std::lock_guard lock(mutex_);
    return holding_;
  }

 private:
  FakeSource& pages_;
  const std::string held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::size_t holding_ = 0;
};

std::string Cut(const std::string& page) {
  return std::string(TextBetween(ByteText(page), StartMarker(), EndMarker()).View());
}

TEST_F(Server, AnswersPipelinedRequestsInOrderOnOneConnection) {
  Start();
  RawClient client(port_);
  ASSERT_TRUE(client.Connected());
  const std::string resolve = std::string("/resolve?url=") + kPage;
  client.Send(Get("/healthz") + Get(resolve) + Get("/pl.png") + Get("/elsewhere") +
              Get(std::string("/api/resolve?url=") + kPage + "#frag", "Connection: close\r\n"));
  const auto answers = client.Read(5);
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].body, "ok\n");
  EXPECT_EQ(answers[0].headers.at("connection"), "keep-alive");
  EXPECT_EQ(answers[1].status, 200);
  EXPECT_EQ(Cut(answers[1].body), "https://p.example/media/clip.mp4");
  EXPECT_EQ(answers[2].headers.at("content-type"), "image/png");
  EXPECT_EQ(answers[3].status, 404);
  EXPECT_EQ(answers[4].status, 200);
  EXPECT_EQ(answers[4].body, AnswerJson(std::string(kPage) + "#frag",
                                        Found{ParseUrl("https://p.example/media/clip.mp4").value(),
                                              MediaKind::kFile, "video"}));
  EXPECT_EQ(answers[4].headers.at("connection"), "close");
  EXPECT_TRUE(client.ClosedWithin(5s));
  EXPECT_EQ(source_->Fetches(kPage), 1u);

  // Kept alive, one request after another.
  RawClient again(port_);
  for (int i = 0; i < 3; ++i) {
    again.Send(Get("/healthz"));
    const auto one = again.Read(1);
    ASSERT_EQ(one.size(), 1u) << i;
    EXPECT_EQ(one[0].status, 200);
  }
}

TEST_F(Server, ChecksTheHostAgainstTheNamesItIsReachedBy) {
  ServerOptions options;
  options.serverNames = {"resolver.example", "Other.Example:8443"};
  Start({}, options);
  const std::string p = std::to_string(port_);
  const struct {
    std::string request;
    int status;
  } rows[] = {
      {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 200},
      {"GET /healthz HTTP/1.1\r\nHost: LOCALHOST:" + p + "\r\n\r\n", 200},
      {"GET /healthz HTTP/1.1\r\nHost: [::1]:" + p + "\r\n\r\n", 200},
      {"GET /healthz HTTP/1.1\r\nHost: resolver.example\r\n\r\n", 200},
      {"GET /healthz HTTP/1.1\r\nHost: resolver.example:443\r\n\r\n", 200},
      {"GET /healthz HTTP/1.1\r\nHost: other.example:8443\r\n\r\n", 200},
      {"GET /healthz HTTP/1.1\r\nHost: other.example:9999\r\n\r\n", 421},
      {"GET /healthz HTTP/1.1\r\nHost: attacker.example:" + p + "\r\n\r\n", 421},
      {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 421},
      {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 421},
      {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.2:" + p + "\r\n\r\n", 421},
      {"GET /healthz HTTP/1.1\r\n\r\n", 400},
      {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nHost: attacker.example\r\n\r\n", 400},
      {"GET /healthz HTTP/1.0\r\n\r\n", 200},
      // The absolute form: its authority counts, whatever the Host says.
      {"GET http://127.0.0.1:" + p + "/healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"GET HTTP://localhost:" + p + "/resolve?url=" + kPage + " HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"GET http://attacker.example/healthz HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 421},
      {"DELETE /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 405},
      // Through this service already: two resolvers asking each other would loop.
      {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nCDN-Loop: tolvane-resolver\r\n\r\n",
       508},
      {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nCDN-Loop: other-cdn\r\n\r\n", 200},
      {"NOT HTTP AT ALL\r\n\r\n", 400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request);
    const auto answer = Ask(row.request);
    EXPECT_EQ(answer.status, row.status) << answer.body;
  }
}

TEST_F(Server, ABusyAnswerSaysWhenToComeBack) {
  ServiceOptions options;
  options.maxFetches = 1;
  options.maxQueue = 0;
  Start(options);
  source_->ServeVideo("https://p.example/other", "/v.mp4");
  source_->Close();
  RawClient first(port_);
  first.Send(Get(std::string("/resolve?url=") + kPage));
  ASSERT_TRUE(source_->WaitForRunning(1));
  const auto busy = Ask(Get("/api/resolve?url=https://p.example/other"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.at("retry-after"), "5");
  EXPECT_NE(busy.body.find("\"busy\""), std::string::npos);
  source_->Open();
  const auto answers = first.Read(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
}

TEST_F(Server, AnswersAtTheDeadlineWhateverTheWorkIsDoing) {
  ServiceOptions options;
  options.timeout = 1s;
  Start(options);
  source_->Close();  // the page never comes
  const auto start = Clock::now();
  const auto answer = Ask(Get(std::string("/resolve?url=") + kPage));
  EXPECT_EQ(answer.status, 504);
  EXPECT_LT(Clock::now() - start, 10s);  // about 1 s; generous for a loaded machine
  source_->Open();
}

// The service's deadline passes while the work is stuck past it: the server answers 504 itself,
// the work still running.
TEST_F(Server, AnswersItselfWhenTheWorkOverrunsTheDeadline) {
  const std::string stuck = "https://p.example/stuck";
  HoldingSource* source = nullptr;
  ServiceOptions options;
  options.timeout = 1s;
  Start(options, {}, [&](FakeSource& pages) {
    pages.ServeVideo(stuck, "/s.mp4");
    auto holding = std::make_unique<HoldingSource>(pages, stuck);
    source = holding.get();
    return holding;
  });
  RawClient client(port_);
  client.Send(Get("/api/resolve?url=" + stuck));
  const auto answers = client.Read(1);
  const std::size_t stillHeld = source->Holding();
  source->Release();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 504);
  EXPECT_NE(answers[0].body.find("\"timeout\""), std::string::npos) << answers[0].body;
  EXPECT_EQ(stillHeld, 1u);
}

// Every connection has a request in work: none of them is shed for a newcomer, which is
// answered what costs no worker (the health probe, a cached answer) and 503 for the rest.
TEST_F(Server, AFullServerShedsNoRequestInWork) {
  ServerOptions options;
  options.connections = 4;
  Start({}, options);
  std::vector<std::unique_ptr<RawClient>> working;
  for (int i = 0; i < 4; ++i) {
    const std::string page = "https://p.example/w" + std::to_string(i);
    source_->ServeVideo(page, "/w.mp4");
    working.push_back(std::make_unique<RawClient>(port_, "127.0.6." + std::to_string(i + 1)));
    if (i == 0) {
      // The cached answer asked for below, on a connection that stays: one closed here could
      // still hold its place while the server is full.
      working.back()->Send(Get(std::string("/resolve?url=") + kPage));
      const auto cached = working.back()->Read(1);
      ASSERT_EQ(cached.size(), 1u);
      ASSERT_EQ(cached[0].status, 200);
      source_->Close();
    }
    working.back()->Send(Get("/resolve?url=" + page));
  }
  ASSERT_TRUE(source_->WaitForRunning(4));
  EXPECT_EQ(Ask(Get("/healthz"), "127.0.6.9").status, 200);
  EXPECT_EQ(Ask(Get(std::string("/resolve?url=") + kPage), "127.0.6.9").status, 200);
  const auto refused = Ask(Get("/resolve?url=https://p.example/new"), "127.0.6.9");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers.at("retry-after"), "5");
  source_->Open();
  for (auto& client : working) {
    const auto answers = client->Read(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
  }
}

// Behind a proxy every peer is the proxy: one client's flood of requests for one slow page is
// bounded by that client's share, and the others' health probes, cached answers and uncached
// pages are answered throughout.
TEST_F(Server, OneClientBehindTheProxyDoesNotTakeTheInstance) {
  const std::string slow = "https://p.example/slow";
  HoldingSource* source = nullptr;
  ServerOptions options;
  ASSERT_TRUE(options.trustedProxies.Add("127.0.0.1"));
  Start({}, options, [&](FakeSource& pages) {
    pages.ServeVideo(slow, "/slow.mp4");
    pages.ServeVideo("https://p.example/other", "/other.mp4");
    auto holding = std::make_unique<HoldingSource>(pages, slow);
    source = holding.get();
    return holding;
  });
  const auto from = [](const char* client) {
    return std::string("X-Forwarded-For: ") + client + "\r\n";
  };
  ASSERT_EQ(Ask(Get(std::string("/resolve?url=") + kPage, from("203.0.113.2"))).status, 200);

  constexpr int kFlood = 256;
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<RawClient>(port_));
    flood.back()->Send(Get("/resolve?url=" + slow, from("203.0.113.1")));
  }
  ASSERT_TRUE(source->WaitForHolding());
  // Those over the client's share of waiting work are told to come back; the rest wait.
  const int waiting = static_cast<int>(ServerOptions{}.waitingPerClient);
  std::vector<bool> answered(kFlood, false);
  int limited = 0;
  for (const auto until = Clock::now() + 60s; limited < kFlood - waiting && Clock::now() < until;) {
    for (int i = 0; i < kFlood; ++i) {
      if (answered[i]) {
        continue;
      }
      const auto answers = flood[i]->Read(1, 10ms);
      if (!answers.empty()) {
        answered[i] = true;
        EXPECT_EQ(answers[0].status, 429);
        EXPECT_EQ(answers[0].headers.at("retry-after"), "5");
        ++limited;
      }
    }
  }
  EXPECT_EQ(limited, kFlood - waiting);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(Ask(Get("/healthz", from("203.0.113.2"))).status, 200);
    EXPECT_EQ(Ask(Get(std::string("/resolve?url=") + kPage, from("203.0.113.2"))).status, 200);
  }
  const auto other = Ask(Get("/api/resolve?url=https://p.example/other", from("203.0.113.2")));
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(source->Holding(), 1u);  // the slow page all along
  source->Release();
  int found = 0;
  for (int i = 0; i < kFlood; ++i) {
    if (!answered[i]) {
      const auto answers = flood[i]->Read(1);
      found += !answers.empty() && answers[0].status == 200;
    }
  }
  EXPECT_EQ(found, waiting);
}

// Clients that open connections and never finish a request head, from a few addresses, with
// more connections than the server takes: the health probe, a cached answer and a newcomer's
// uncached request keep being answered while they try.
TEST_F(Server, SlowAndIdleClientsDoNotLockOthersOut) {
  ServerOptions options;
  options.connections = 64;
  options.connectionsPerAddress = 24;
  options.headTimeout = 3s;
  Start({}, options);
  // The answer is cached before the attack.
  ASSERT_EQ(Ask(Get(std::string("/resolve?url=") + kPage)).status, 200);

  std::atomic<bool> attacking{true};
  std::thread attacker([&] {
    // 100 connections that send one header line every 500 ms, and 50 that send nothing; each
    // that is closed is opened again, as an attacker would.
    std::vector<std::unique_ptr<RawClient>> slow;
    std::vector<std::unique_ptr<RawClient>> idle;
    const auto until = Clock::now() + 8s;
    int round = 0;
    while (attacking && Clock::now() < until) {
      for (std::size_t i = 0; i < 100; ++i) {
        if (slow.size() <= i) {
          slow.push_back(
              std::make_unique<RawClient>(port_, "127.0.1." + std::to_string(1 + i % 3)));
          slow[i]->Send("GET /healthz HTTP/1.1\r\n");
        }
        if (!slow[i]->Send("X-Slow-" + std::to_string(round) + ": 1\r\n")) {
          slow[i] = std::make_unique<RawClient>(port_, "127.0.1." + std::to_string(1 + i % 3));
          slow[i]->Send("GET /healthz HTTP/1.1\r\n");
        }
      }
      while (idle.size() < 50) {
        idle.push_back(std::make_unique<RawClient>(port_, "127.0.2.1"));
      }
      ++round;
      std::this_thread::sleep_for(500ms);
    }
  });
  std::this_thread::sleep_for(1s);  // the attack is under way
  int answered = 0;
  int asked = 0;
  const auto until = Clock::now() + 5s;
  source_->ServeVideo("https://p.example/new", "/new.mp4");
  while (Clock::now() < until) {
    for (const std::string& target :
         {std::string("/healthz"), std::string("/resolve?url=") + kPage}) {
      ++asked;
      RawClient probe(port_, "127.0.3.1");
      probe.Send(Get(target));
      const auto got = probe.Read(1, 5s);  // generous for a loaded 2-core machine
      answered += !got.empty() && got[0].status == 200;
    }
    std::this_thread::sleep_for(100ms);
  }
  // A newcomer from an attacking address gets in too: its address's longest waiting
  // connection makes room.
  const auto fresh = Ask(Get("/resolve?url=https://p.example/new"), "127.0.1.1");
  attacking = false;
  attacker.join();
  EXPECT_EQ(answered, asked);
  EXPECT_EQ(fresh.status, 200);
}

TEST_F(Server, OneAddressHoldsABoundedShareOfTheConnections) {
  ServerOptions options;
  options.connectionsPerAddress = 8;
  Start({}, options);
  std::vector<std::unique_ptr<RawClient>> greedy;
  for (int i = 0; i < 12; ++i) {
    greedy.push_back(std::make_unique<RawClient>(port_, "127.0.5.1"));
    greedy.back()->Send("GET /healthz HTTP/1.1\r\n");
    std::this_thread::sleep_for(20ms);  // so that they are told apart by age
  }
  // The four oldest made room for the four newest.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(greedy[i]->ClosedWithin(i < 4 ? 5000ms : 300ms), i < 4) << i;
  }
  // Another address is not held back by it.
  EXPECT_EQ(Ask(Get("/healthz"), "127.0.5.2").status, 200);
}

TEST_F(Server, AHeadThatDoesNotArriveInTimeIsCut) {
  ServerOptions options;
  options.headTimeout = 1s;
  Start({}, options);
  RawClient silent(port_);
  RawClient trickling(port_);
  trickling.Send("GET /healthz HTTP/1.1\r\n");
  // Activity does not extend the deadline: the trickle goes on far past it and is cut while
  // it trickles.
  bool cut = false;
  for (int i = 0; i < 200 && !(cut = trickling.ClosedWithin(300ms)); ++i) {
    trickling.Send("X-More: 1\r\n");
  }
  EXPECT_TRUE(cut);
  EXPECT_TRUE(silent.ClosedWithin(30s));
}

TEST_F(Server, StopClosesWaitingConnectionsAndFinishesTheRequestsInWork) {
  // A head time-out far beyond the test: only the stop can close the waiting connections.
  ServerOptions server;
  server.headTimeout = 600s;
  Start({}, server);
  source_->Close();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_));
    slow.back()->Send("GET /healthz HTTP/1.1\r\n");
  }
  RawClient working(port_);
  working.Send(Get(std::string("/resolve?url=") + kPage));
  ASSERT_TRUE(source_->WaitForRunning(1));
  const auto start = Clock::now();
  server_->Stop();
  for (auto& client : slow) {
    EXPECT_TRUE(client->ClosedWithin(30s));
  }
  source_->Open();
  const auto answers = working.Read(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].headers.at("connection"), "close");
  EXPECT_TRUE(run_.get());
  server_.reset();
  EXPECT_LT(Clock::now() - start, 300s);  // a hang guard, far below the head time-out
}

}  // namespace
}  // namespace tolvane::resolver
