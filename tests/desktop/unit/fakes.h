// Small fakes of the backend contract (app/backend.h) for the core's unit tests: a virtual
// clock with a queue of scheduled events, controls that record what was written, a scripted
// fetcher, a clipboard that keeps every text, and a backend that builds a window of them for
// the real Program.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/backend.h"
#include "app/program.h"

namespace tolvane::testing {

// Events happen at virtual times. WaitAndDispatch jumps the clock to the next one (or to the
// deadline) instead of sleeping, counts how often it had to block, and dispatches one round:
// the events due when it woke, not those they queue, as one iteration of a toolkit's loop
// does. DispatchPending drains everything due, including what it queues.
class FakeEventSource final : public EventSource {
 public:
  std::uint64_t NowMs() override { return now; }

  bool DispatchPending() override {
    ++dispatchCalls;
    bool any = false;
    while (!closed && !queue.empty() && queue.begin()->first <= now) {
      RunFirst();
      any = true;
    }
    return any;
  }

  void WaitAndDispatch(std::uint64_t deadlineMs) override {
    ++dispatchCalls;
    if (closed) {
      return;
    }
    if (queue.empty() || queue.begin()->first > now) {
      ++blocks;
      const std::uint64_t wake =
          queue.empty() ? deadlineMs : std::min<std::uint64_t>(queue.begin()->first, deadlineMs);
      now = std::max(now, wake);
    }
    // One round: what was queued and due when it woke.
    const std::uint64_t woke = now;
    const std::uint64_t queuedBefore = nextSeq_;
    for (;;) {
      auto it = queue.begin();
      while (it != queue.end() && it->first <= woke && it->second.seq >= queuedBefore) {
        ++it;
      }
      if (closed || it == queue.end() || it->first > woke) {
        return;
      }
      Run(it);
    }
  }

  bool WindowClosed() const override { return closed; }

  // The event loop between user actions: runs the queue until it is empty or the window
  // closes. A program that never goes idle (a timer nobody stops) makes it give up after
  // `maxEvents` events or an hour of virtual time, and RunLoop then returns -1.
  int RunLoop() override { return RunUntilIdle() ? 0 : -1; }

  [[nodiscard]] bool RunUntilIdle(int maxEvents = 10000) {
    const std::uint64_t limit = now + 3'600'000;
    for (int n = 0; n < maxEvents; ++n) {
      if (queue.empty() || closed) {
        return true;
      }
      if (queue.begin()->first > limit) {
        return false;
      }
      now = std::max(now, queue.begin()->first);
      RunFirst();
    }
    return false;
  }

  void At(std::uint64_t when, std::function<void()> event) {
    queue.emplace(when, Event{nextSeq_++, std::move(event)});
  }

  std::uint64_t now = 1'000'000;
  bool closed = false;
  int dispatchCalls = 0;
  int blocks = 0;
  struct Event {
    std::uint64_t seq;
    std::function<void()> run;
  };
  std::multimap<std::uint64_t, Event> queue;

 private:
  void RunFirst() { Run(queue.begin()); }
  void Run(std::multimap<std::uint64_t, Event>::iterator it) {
    auto event = std::move(it->second.run);
    queue.erase(it);
    event();
  }
  std::uint64_t nextSeq_ = 0;
};

class FakeEditBox final : public EditBox {
 public:
  ByteText Content() const override {
    ++reads;
    return shows ? *shows : content;
  }
  void SetContent(const ByteText& text) override {
    content = text;
    writes.push_back(text);
  }
  ByteText content;
  std::vector<ByteText> writes;
  // A box that changes what it is given (as a toolkit might) reads back this instead.
  std::optional<ByteText> shows;
  mutable int reads = 0;
};

class FakeLabel final : public TransLabel {
 public:
  void SetCaption(const ByteText& caption) override { captions.push_back(caption); }
  std::vector<ByteText> captions;
};

class FakeViewer final : public HtmlViewer {
 public:
  void Navigate(std::string_view address) override { addresses.emplace_back(address); }
  void PageNoLongerNeeded() override { ++released; }
  std::vector<std::string> addresses;
  int released = 0;
};

// Ticks through the fake event source, one period apart, as a real timer would.
class FakeTimerSource final : public TimerSource {
 public:
  explicit FakeTimerSource(FakeEventSource& loop) : loop_(loop) {}
  void Start(std::int32_t periodMs) override {
    ++starts;
    period_ = periodMs;
    Schedule(++generation_);
  }
  void Stop() override {
    ++stops;
    ++generation_;
  }
  std::function<void()> onTick;
  int starts = 0;
  int stops = 0;

 private:
  void Schedule(int generation) {
    loop_.At(loop_.now + static_cast<std::uint64_t>(period_), [this, generation] {
      if (generation != generation_) {
        return;  // stopped or restarted since
      }
      Schedule(generation);
      if (onTick) {
        onTick();
      }
    });
  }
  FakeEventSource& loop_;
  std::int32_t period_ = 0;
  int generation_ = 0;
};

class FakeFetcher final : public PageFetcher {
 public:
  FetchResult Fetch(const ByteText& address, std::stop_token stop) override {
    requests.push_back(address);
    if (during) {
      during(stop);
    }
    if (auto it = results.find(std::string(address.View())); it != results.end()) {
      return it->second;
    }
    auto it = pages.find(std::string(address.View()));
    if (it == pages.end()) {
      return {{}, 0, FetchError::kConnect};
    }
    return {ByteBuffer(it->second), 200, FetchError::kNone};
  }
  // Answered 200 with the page; other addresses are refused (kConnect) unless `results` has
  // them.
  std::map<std::string, std::string> pages;
  std::map<std::string, FetchResult> results;
  std::vector<ByteText> requests;
  // Runs inside each fetch, on the fetch's own thread, while the UI thread waits for it (the
  // fakes' fetches end before the wait's first look, so nothing is dispatched meanwhile).
  std::function<void(const std::stop_token&)> during;
};

class FakeBundledResolver final : public BundledResolver {
 public:
  bool EnsureRunning(std::uint16_t port, std::stop_token) override {
    ports.push_back(port);
    return answers;
  }
  std::vector<std::uint16_t> ports;
  bool answers = true;
};

class FakeClipboard final : public Clipboard {
 public:
  bool SetClipboardText(const ByteText& text) override {
    texts.push_back(text);
    return available;
  }
  std::vector<ByteText> texts;
  bool available = true;
};

// The window a FakeBackend builds: the fakes above, its click and ticks going to the program.
class FakeWindow final : public BackendWindow {
 public:
  explicit FakeWindow(WindowEvents& events) : events_(events) {
    timerSource.onTick = [this] { events_.Tick(); };
  }
  EditBox& 编辑框1() override { return edit1; }
  EditBox& 编辑框2() override { return edit2; }
  EditBox& 编辑框3() override { return edit3; }
  TransLabel& 透明标签1() override { return label; }
  TimerSource& 时钟1() override { return timerSource; }
  HtmlViewer& 超文本浏览框1() override { return viewer; }
  EventSource& Events() override { return loop; }
  void Show() override { ++shows; }

  // A click as the button delivers it, at a virtual time.
  void ClickAt(std::uint64_t when) {
    loop.At(when, [this] { events_.Click(); });
  }

  FakeEventSource loop;
  FakeEditBox edit1, edit2, edit3;
  FakeLabel label;
  FakeTimerSource timerSource{loop};
  FakeViewer viewer;
  int shows = 0;

 private:
  WindowEvents& events_;
};

class FakeBackend final : public Backend {
 public:
  std::unique_ptr<BackendWindow> LoadMainWindow(WindowEvents& events) override {
    if (failLoad) {
      return nullptr;
    }
    auto made = std::make_unique<FakeWindow>(events);
    window = made.get();
    return made;
  }
  PageFetcher& Fetcher() override { return fetcher; }
  BundledResolver& Resolver() override { return resolver; }
  Clipboard& SystemClipboard() override { return clipboard; }

  bool failLoad = false;
  FakeWindow* window = nullptr;  // owned by the program
  FakeFetcher fetcher;
  FakeBundledResolver resolver;
  FakeClipboard clipboard;
};

// The real Program on the fake backend.
struct FakeProgram {
  explicit FakeProgram(ResolverSettings settings = {}) : program(backend, std::move(settings)) {}

  FakeBackend backend;
  Program program;
  FakeWindow& w = *backend.window;
  FakeEventSource& loop = w.loop;
};

}  // namespace tolvane::testing
