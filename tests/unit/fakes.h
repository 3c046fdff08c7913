// Small fakes of the platform interfaces for the core's unit tests: a virtual clock with a
// queue of scheduled events, controls that record what was written, a scripted fetcher and a
// clipboard that keeps every text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/event_loop.h"
#include "resolve/handlers.h"
#include "runtime/services.h"
#include "ui/controls.h"
#include "ui/main_controls.h"
#include "ui/timer.h"

namespace tolvane::testing {

// Events happen at virtual times; DispatchEvents jumps the clock to the next one (or to the
// deadline) instead of sleeping, and counts how often it had to block.
class FakeEventSource final : public EventSource {
 public:
  std::uint64_t NowMs() override { return now; }

  void DispatchEvents(std::uint64_t deadlineMs) override {
    ++dispatchCalls;
    if (closed) {
      return;
    }
    auto next = queue.begin();
    if (next == queue.end() || next->first > now) {
      const std::uint64_t wake =
          next == queue.end() ? deadlineMs : std::min<std::uint64_t>(next->first, deadlineMs);
      ++blocks;
      now = std::max(now, wake);
    }
    // Dispatch everything due; a handler may schedule more or re-enter the wait.
    while (!queue.empty() && queue.begin()->first <= now && !closed) {
      auto event = queue.begin()->second;
      queue.erase(queue.begin());
      event();
    }
  }

  bool WindowClosed() const override { return closed; }

  void At(std::uint64_t when, std::function<void()> event) {
    queue.emplace(when, std::move(event));
  }

  std::uint64_t now = 1'000'000;
  bool closed = false;
  int dispatchCalls = 0;
  int blocks = 0;
  std::multimap<std::uint64_t, std::function<void()>> queue;
};

class FakeEditBox final : public EditBox {
 public:
  ByteText Content() const override {
    ++reads;
    return content;
  }
  void SetContent(const ByteText& text) override {
    content = text;
    writes.push_back(text);
  }
  ByteText content;
  std::vector<ByteText> writes;
  mutable int reads = 0;
};

class FakeLabel final : public TransLabel {
 public:
  void SetCaption(const ByteText& caption) override { captions.push_back(caption); }
  std::vector<ByteText> captions;
};

class FakeViewer final : public HtmlViewer {
 public:
  void SetAddress(const ByteText& address) override { addresses.push_back(address); }
  std::vector<ByteText> addresses;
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
  ByteBuffer FetchPage(const ByteText& address) override {
    requests.push_back(address);
    auto it = pages.find(std::string(address.View()));
    return it == pages.end() ? ByteBuffer() : ByteBuffer(it->second);
  }
  std::map<std::string, std::string> pages;
  std::vector<ByteText> requests;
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

// A whole program around the handlers: controls, timer, loop, fetcher and clipboard.
struct FakeProgram {
  FakeProgram() {
    timerSource.onTick = [this] { OnCountdownTick(env); };
  }
  void ClickAt(std::uint64_t when) {
    loop.At(when, [this] { OnResolveClicked(env); });
  }

  FakeEventSource loop;
  PumpingWait wait{loop};
  FakeEditBox edit1, edit2, edit3;
  FakeLabel label;
  FakeTimerSource timerSource{loop};
  PeriodicTimer timer{timerSource};
  FakeViewer viewer;
  FakeFetcher fetcher;
  FakeClipboard clipboard;
  ProgramState state;
  ResolverSettings settings;
  MainControls controls{edit1, edit2, edit3, label, timer, viewer};
  HandlerEnv env{state, controls, wait, fetcher, clipboard, settings};
};

}  // namespace tolvane::testing
