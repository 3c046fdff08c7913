/*
 * Drives the program through clicks against fakes and checks what the fakes recorded. A test sets
 * the input and the canned pages, queues clicks and other events on the fake loop's clock, runs
 * the loop until it is idle and then compares. A good click loads the address in the browser,
 * counts down for ten seconds, fetches, puts the page into edit3 and the address found in it into
 * edit2, and copies what edit2 reads back. Handlers wait inside the loop, so a second click runs
 * nested in the first one's wait or fetch, and many of the tests pin down that order.
 */
#include "resolve/handlers.h"

#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "app/settings.h"
#include "cipher/cipher.h"
#include "fakes.h"
#include "resolve/outcome.h"
#include "resolve/text_between.h"

namespace tolvane {
namespace {

using testing::FakeProgram;
using testing::FakeWindow;

// The address the default settings decipher to. The input is appended raw, so kPrefix + input is
// both the request to expect and the key under which a test stores its page.
const std::string kPrefix = "http://127.0.0.1:8720/resolve?url=";

// Frames `media` with the exact markers that the extraction looks for, so a good address comes
// back unchanged. With empty media the two markers touch, which counts as no video.
std::string Page(const std::string& media) {
  return "<html><body>\r\n" + std::string(StartMarker().View()) + media +
         std::string(EndMarker().View()) + "</p></video></body></html>";
}

// The caption the label shows with n seconds left; a whole countdown is Tick(9) down to Tick(0),
// followed by a status text.
ByteText Tick(int n) {
  return TextConcat(CountdownPrefix(), ToText(n), CountdownSuffix());
}

// A fetch that takes real time, so that the window dispatches its events meanwhile.
// A fetch that lasts until the loop's clock passes the moment the test names (an event there
// sets `released`), however fast or slow this machine runs the loop; a stop ends it sooner,
// and a minute of real time ends it if the loop never gets there.
void HeldFetch(const std::atomic<bool>& released, const std::stop_token& stop) {
  // The flag is atomic because the loop sets it while the fetch is asleep here.
  for (int i = 0; i < 60000 && !released && !stop.stop_requested(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class Handlers : public ::testing::Test {
 protected:
  // Runs the loop until nothing is scheduled, as the event loop would between user actions;
  // a countdown that never stops fails here at once instead of hanging.
  void RunUntilIdle() { ASSERT_TRUE(p.loop.RunUntilIdle()) << "the program never went idle"; }
  // Members are initialised in the order they are declared, and both w and t0 read p, so p has to
  // stay first.
  FakeProgram p{DefaultResolverSettings()};
  FakeWindow& w = p.w;
  const std::uint64_t t0 = p.loop.now;
};

// The full run of one successful click, checked at every place it leaves a trace. The expected
// label history has eleven entries: ten numbers, 9 to 0, and the final status.
TEST_F(Handlers, OneClickResolvesAndCountsDown) {
  const std::string media = "https://cdn.example/v/1.mp4";
  w.edit1.content = "https://video.example/watch?v=1";
  p.backend.fetcher.pages[kPrefix + "https://video.example/watch?v=1"] = Page(media);
  // Starts at -1 so that a fetch that never ran cannot be taken for one that ran before the page
  // was released, which would record 0.
  int releasedAtFetch = -1;
  p.backend.fetcher.during = [&](const std::stop_token&) { releasedAtFetch = w.viewer.released; };
  w.ClickAt(t0 + 5);
  RunUntilIdle();

  const ByteText url(kPrefix + "https://video.example/watch?v=1");
  EXPECT_EQ(p.program.State().RequestUrl, url);
  EXPECT_EQ(p.backend.resolver.ports, std::vector<std::uint16_t>{8720});
  EXPECT_EQ(w.viewer.addresses, std::vector<std::string>{std::string(url.View())});
  EXPECT_EQ(releasedAtFetch, 1) << "the page ends when the wait ends, before the fetch";
  EXPECT_EQ(p.backend.fetcher.requests, std::vector<ByteText>{url});
  EXPECT_EQ(w.edit3.content.View(), Page(media));
  EXPECT_EQ(w.edit2.content.View(), media);
  EXPECT_EQ(p.backend.clipboard.texts, std::vector<ByteText>{ByteText(media)});

  std::vector<ByteText> want;
  for (int n = 9; n >= 0; --n)
    want.push_back(Tick(n));
  want.push_back(CountdownDoneText());
  EXPECT_EQ(w.label.captions, want);
  EXPECT_EQ(w.timerSource.stops, 1);
  // The tenth tick brings the count to 0 and the eleventh takes it below, which is when the status
  // text replaces the number.
  EXPECT_EQ(p.program.State().CountdownRemaining, -1);
  EXPECT_TRUE(p.loop.queue.empty()) << "no tick after the status text";
}

TEST_F(Handlers, TheFetchFollowsTheTenthTickAndNoEarlierOne) {
  // Counted in the countdown's ticks, not in time: before each tick, how many fetches there
  // have been; at the fetch, how many ticks the label has shown.
  w.edit1.content = "x";
  std::vector<std::size_t> fetchesBeforeTick;
  // This hook takes the place of the timer's usual callback, so it has to pass the tick on itself;
  // without the call to Tick the label would never change.
  w.timerSource.onTick = [&] {
    fetchesBeforeTick.push_back(p.backend.fetcher.requests.size());
    p.program.Tick();
  };
  // A list rather than a number, so that a second fetch would show up as an extra entry.
  std::vector<std::size_t> ticksAtFetch;
  p.backend.fetcher.during = [&](const std::stop_token&) {
    ticksAtFetch.push_back(w.label.captions.size());
  };
  w.ClickAt(t0);
  RunUntilIdle();
  EXPECT_EQ(ticksAtFetch, std::vector<std::size_t>{10});
  // Nine ticks and the tenth itself come before it; the eleventh, the last, after it.
  EXPECT_EQ(fetchesBeforeTick, (std::vector<std::size_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  ASSERT_GE(w.label.captions.size(), 10u);
  EXPECT_EQ(w.label.captions[9], Tick(0)) << "the tick before the fetch shows 0";
}

// Eleven ticks and one deadline make 12 blocks, so the bound of 14 leaves two to spare.
TEST_F(Handlers, TheWaitBlocksRatherThanSpins) {
  w.edit1.content = "x";
  w.ClickAt(t0);
  RunUntilIdle();
  // One block per tick and one for the deadline; a spinning wait would call far more often.
  EXPECT_LE(p.loop.blocks, 14);
}

TEST_F(Handlers, TheClipboardGetsWhatTheResultFieldReadsBack) {
  // A field that changes what it is given (as a toolkit might) decides what is copied.
  w.edit1.content = "x";
  // The field reads back this text whatever is written to it. The page holds a different address,
  // so the clipboard shows which of the two was copied.
  w.edit2.shows = ByteText("http://as.shown/v.mp4");
  p.backend.fetcher.pages[kPrefix + "x"] = Page("http://c.example/x.mp4");
  w.ClickAt(t0);
  RunUntilIdle();
  EXPECT_EQ(p.backend.clipboard.texts, std::vector<ByteText>{ByteText("http://as.shown/v.mp4")});
}

// White space alone counts as blank and ends the click before the browser, the timer or the fetch
// is started. The result field is still emptied, so an old address does not stay beside the new
// status text.
TEST_F(Handlers, BlankInputSaysSoAtOnceAndAsksNothing) {
  for (const char* blank : {"", " ", " \t\r\n "}) {
    SCOPED_TRACE(::testing::PrintToString(blank));
    w.edit1.content = blank;
    w.edit2.content = "http://old.example/v.mp4";
    // All passes share one program whose clock has moved on, so the click is set relative to the
    // present time and not to t0. The records add up too: an empty list after the last pass covers
    // all the passes.
    w.ClickAt(p.loop.now + 1);
    RunUntilIdle();
    EXPECT_TRUE(p.backend.fetcher.requests.empty());
    EXPECT_TRUE(w.viewer.addresses.empty());
    EXPECT_EQ(w.timerSource.starts, 0);
    EXPECT_EQ(w.label.captions.back(), OutcomeText(Outcome::kEmptyInput));
    EXPECT_EQ(w.edit2.content, ByteText());
    EXPECT_TRUE(p.backend.clipboard.texts.empty());
  }
  // Spaces around an address are part of it.
  w.edit1.content = "  a b  ";
  w.ClickAt(p.loop.now + 1);
  RunUntilIdle();
  EXPECT_EQ(p.backend.fetcher.requests.back().View(), kPrefix + "  a b  ");
}

TEST_F(Handlers, EveryFailureKeepsTheClipboardEmptiesTheFieldAndSaysWhatHappened) {
  const ByteBuffer page422("<html>no media</html>");
  // Each result is a body, a status and a fetch error; status 0 goes with the errors where no
  // status arrived. The markers outrank the status: a 500 whose page frames an address is still
  // found, while a 200 that frames nothing is no video.
  const struct {
    const char* what;
    FetchResult result;
    Outcome want;
  } rows[] = {
      {"nothing listens", {{}, 0, FetchError::kConnect}, Outcome::kUnreachable},
      {"accepted, never answered", {{}, 0, FetchError::kTimeout}, Outcome::kNoAnswer},
      {"over the fetch's limits", {{}, 0, FetchError::kBadAddress}, Outcome::kRefused},
      {"broke off before a status", {{}, 0, FetchError::kTransfer}, Outcome::kResolverFailed},
      {"no media (422)", {page422, 422, FetchError::kNone}, Outcome::kNoVideo},
      {"200 without markers",
       {ByteBuffer("<html></html>"), 200, FetchError::kNone},
       Outcome::kNoVideo},
      {"200 framing nothing", {ByteBuffer(Page("")), 200, FetchError::kNone}, Outcome::kNoVideo},
      {"bad address (400)", {{}, 400, FetchError::kNone}, Outcome::kRefused},
      {"refused (403)", {{}, 403, FetchError::kNone}, Outcome::kRefused},
      {"too long (414)", {{}, 414, FetchError::kNone}, Outcome::kRefused},
      {"rate limited (429)", {{}, 429, FetchError::kNone}, Outcome::kRateLimited},
      {"not a resolver (404)", {{}, 404, FetchError::kNone}, Outcome::kResolverFailed},
      {"fetch failed (502)", {{}, 502, FetchError::kNone}, Outcome::kResolverFailed},
      {"busy (503)", {{}, 503, FetchError::kNone}, Outcome::kResolverFailed},
      {"time-out (504)", {{}, 504, FetchError::kNone}, Outcome::kResolverFailed},
      {"an error page framing an address still gives it",
       {ByteBuffer(Page("http://c.example/v.mp4")), 500, FetchError::kNone},
       Outcome::kFound},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new program for each row, so the last caption, the fields and the clipboard belong to this
    // row alone.
    FakeProgram q{DefaultResolverSettings()};
    q.w.edit1.content = "http://v.example/";
    // An address left from before shows that a failure really clears the field, which would
    // otherwise be empty anyway.
    q.w.edit2.content = "http://old.example/v.mp4";
    q.backend.fetcher.results[kPrefix + "http://v.example/"] = row.result;
    q.w.ClickAt(q.loop.now);
    ASSERT_TRUE(q.loop.RunUntilIdle());
    EXPECT_EQ(q.w.label.captions.back(), OutcomeText(row.want));
    // The page field gets the body as it came, on failure as well, so an error page can still be
    // read there.
    EXPECT_EQ(q.w.edit3.content.View(), row.result.body.View());
    if (row.want == Outcome::kFound) {
      EXPECT_EQ(q.backend.clipboard.texts.size(), 1u);
    } else {
      EXPECT_EQ(q.w.edit2.content, ByteText());
      EXPECT_TRUE(q.backend.clipboard.texts.empty()) << "the clipboard was written";
    }
  }
}

TEST_F(Handlers, AnAddressThatIsUnsafeToPasteIsNeitherShownNorCopied) {
  // The addresses are raw bytes as the page would carry them, so control characters are also given
  // in their four-byte GB18030 form. The scheme is compared without regard to case, and an escape
  // such as %0A passes because it is only three printable characters. One literal is split in two
  // because a hexadecimal escape takes in every hexadecimal digit after it: joined, the 4 of "4pm"
  // would become part of \x31.
  const struct {
    std::string address;
    bool safe;
  } rows[] = {
      {"http://c.example/v.mp4", true},
      {"HTTPS://C.example/a/b.m3u8?x=1&y=%0A#t", true},
      {"http://c.example/\xCA\xD3\xC6\xB5.mp4", true},  // 视频 in GBK
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"data:text/html,x", false},
      {"http://c.example/v.mp4\ntouch /tmp/x", false},
      {"http://c.example/v.mp4\r", false},
      {"http://c.example/\x1B[2J", false},
      {"http://c.example/v.mp4 rm", false},
      {"http://c.example/v\tmp4", false},
      {"http://c.example/\x7F", false},
      {"http://c.example/\x81\x36\xA7\x31"
       "4pm.exe",
       false},                                       // U+202E in GB18030
      {"http://c.example/\x81\x30\x81\x35", false},  // U+0085, a C1 control
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    FakeProgram q{DefaultResolverSettings()};
    q.w.edit1.content = "x";
    q.backend.fetcher.pages[kPrefix + "x"] = Page(row.address);
    q.w.ClickAt(q.loop.now);
    ASSERT_TRUE(q.loop.RunUntilIdle());
    if (row.safe) {
      EXPECT_EQ(q.w.edit2.content.View(), row.address);
      EXPECT_EQ(q.backend.clipboard.texts, std::vector<ByteText>{ByteText(row.address)});
      EXPECT_EQ(q.w.label.captions.back(), CountdownDoneText());
    } else {
      // The page did frame an address, so an empty field and an unwritten clipboard come from the
      // check on the address, and the status text tells it apart from a page with no video.
      EXPECT_EQ(q.w.edit2.content, ByteText());
      EXPECT_TRUE(q.backend.clipboard.texts.empty());
      EXPECT_EQ(q.w.label.captions.back(), OutcomeText(Outcome::kUnsafeAddress));
    }
  }
}

// The fetch starts 10 s after the click and is released at 11.5 s, so the eleventh tick, at 11 s,
// finds it unfinished and shows the pending text. The outcome replaces that text when the fetch
// ends.
TEST_F(Handlers, AFetchThatOutlastsTheCountdownSaysSoAndThenShowsItsOutcome) {
  w.edit1.content = "slow";
  p.backend.fetcher.pages[kPrefix + "slow"] = Page("http://c.example/slow.mp4");
  std::atomic<bool> released{false};
  p.backend.fetcher.during = [&](const std::stop_token& stop) { HeldFetch(released, stop); };
  // The fetch starts at the tenth tick and is still at work at the eleventh.
  p.loop.At(t0 + 11500, [&] { released = true; });
  w.ClickAt(t0);
  RunUntilIdle();
  // Stops the test on a short list: the sizes are unsigned, so size() - 3 would wrap round to a
  // huge index.
  ASSERT_GE(w.label.captions.size(), 3u);
  EXPECT_EQ(w.label.captions[w.label.captions.size() - 3], Tick(0));
  EXPECT_EQ(w.label.captions[w.label.captions.size() - 2], CountdownPendingText());
  EXPECT_EQ(w.label.captions.back(), CountdownDoneText());
  EXPECT_EQ(w.edit2.content.View(), "http://c.example/slow.mp4");
}

TEST_F(Handlers, ClosingDuringTheFetchStopsItAndTouchesNothing) {
  w.edit1.content = "x";
  bool stopped = false;
  p.backend.fetcher.during = [&](const std::stop_token& stop) {
    // Waits at most 500 times 10 ms, about five seconds of real time, so a stop that never comes
    // fails the test and does not hang it.
    for (int i = 0; i < 500 && !stop.stop_requested(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read after the loop, so that running out of time leaves `stopped` false.
    stopped = stop.stop_requested();
  };
  w.ClickAt(t0);
  // The wait ends at 10 s, so the close at 10.1 s falls inside the fetch, which is still polling
  // its stop token.
  p.loop.At(t0 + 10100, [&] { p.loop.closed = true; });
  RunUntilIdle();
  EXPECT_TRUE(stopped) << "the fetch was not asked to stop";
  EXPECT_EQ(p.backend.fetcher.requests.size(), 1u);
  EXPECT_TRUE(w.edit3.writes.empty());
  EXPECT_TRUE(w.edit2.writes.empty());
  EXPECT_TRUE(p.backend.clipboard.texts.empty());
}

// The second click arrives at 10.05 s, while the first fetch is held, and runs to its end inside
// the first run. The first page is ready long before that, but by the time its run goes on a newer
// one has shown its result, so the older page is dropped: one write and one copy.
TEST_F(Handlers, AClickDuringTheFetchRunsNestedAndTheOlderFetchShowsNothing) {
  w.edit1.content = "first";
  p.backend.fetcher.pages[kPrefix + "first"] = Page("http://c.example/first.mp4");
  p.backend.fetcher.pages[kPrefix + "second"] = Page("http://c.example/second.mp4");
  std::atomic<bool> released{false};
  p.backend.fetcher.during = [&](const std::stop_token& stop) {
    // The request is recorded before this hook runs, so a size of 1 means the first fetch. Only
    // that one is held; the second has to finish by itself.
    if (p.backend.fetcher.requests.size() == 1) {
      HeldFetch(released, stop);
    }
  };
  p.loop.At(t0 + 10050, [&] {
    w.edit1.content = "second";
    p.program.Click();
  });
  p.loop.At(t0 + 10100, [&] { released = true; });
  w.ClickAt(t0);
  RunUntilIdle();
  EXPECT_EQ(p.backend.fetcher.requests,
            (std::vector<ByteText>{ByteText(kPrefix + "first"), ByteText(kPrefix + "second")}));
  EXPECT_EQ(w.edit2.writes, std::vector<ByteText>{ByteText("http://c.example/second.mp4")});
  EXPECT_EQ(p.backend.clipboard.texts,
            std::vector<ByteText>{ByteText("http://c.example/second.mp4")});
}

// The nested click replaces the request address that both runs share. Its wait ends at 16.5 s and
// it fetches "second"; the outer wait, due at 10 s, then ends at once and fetches whatever address
// is current, which is "second" again. The address "first" reaches the browser but is never
// fetched.
TEST_F(Handlers, ASecondClickDuringTheWaitRunsNestedAndIsFetchedTwice) {
  w.edit1.content = "first";
  p.backend.fetcher.pages[kPrefix + "second"] = Page("http://c.example/second.mp4");
  w.ClickAt(t0);
  // At 6.5 s the label shows 4; the user changes the input and clicks again.
  p.loop.At(t0 + 6500, [&] {
    w.edit1.content = "second";
    p.program.Click();
  });
  RunUntilIdle();

  const ByteText second(kPrefix + "second");
  EXPECT_EQ(w.viewer.addresses,
            (std::vector<std::string>{kPrefix + "first", std::string(second.View())}));
  EXPECT_EQ(p.backend.fetcher.requests, (std::vector<ByteText>{second, second}));
  EXPECT_EQ(w.edit2.writes,
            (std::vector<ByteText>{"http://c.example/second.mp4", "http://c.example/second.mp4"}));
  EXPECT_EQ(p.backend.clipboard.texts.size(), 2u);
  // The countdown went 9..4, then back to 9 (the timer kept its phase), down to 0, then done.
  std::vector<ByteText> want;
  // Ticks at 1 to 6 s show 9 to 4. The click at 6.5 s resets the count but not the timer, so the
  // next tick comes at 7 s and shows 9, the one at 16 s shows 0 and the one at 17 s brings the
  // status text.
  for (int n = 9; n >= 4; --n)
    want.push_back(Tick(n));
  for (int n = 9; n >= 0; --n)
    want.push_back(Tick(n));
  want.push_back(CountdownDoneText());
  EXPECT_EQ(w.label.captions, want);
  EXPECT_EQ(w.timerSource.starts, 1) << "the second period write changed nothing";
}

TEST_F(Handlers, AClickQueuedDuringANestedFetchRunsBeforeTheOuterFetch) {
  // The nested run's fetch ends before the window looks at its events, while the user clicks
  // once more; when the nested run returns into the outer wait, that click is dispatched
  // before the outer run looks at its deadline, so it fetches what the third run left.
  w.edit1.content = "first";
  w.ClickAt(t0);
  p.loop.At(t0 + 2000, [&] {
    w.edit1.content = "second";
    p.program.Click();
  });
  bool clicked = false;
  p.backend.fetcher.during = [&](const std::stop_token&) {
    // Moves the clock without letting the loop dispatch anything, so the click queued below is
    // already due when the nested run returns.
    p.loop.now += 500;
    // The hook runs for all three fetches; without this guard each would queue another click and
    // the program would never go idle.
    if (!clicked) {
      clicked = true;
      w.edit1.content = "third";
      w.ClickAt(p.loop.now);
    }
  };
  RunUntilIdle();
  const ByteText second(kPrefix + "second");
  const ByteText third(kPrefix + "third");
  // The nested run, clicked at 2 s, fetches "second" at 12 s. The third click is dispatched at
  // 12.5 s, waits its ten seconds and fetches "third", and only then does the outer run fetch,
  // with the address the third run left behind.
  EXPECT_EQ(p.backend.fetcher.requests, (std::vector<ByteText>{second, third, third}));
}

TEST_F(Handlers, ClosingDuringTheWaitStopsWithoutFetchingOrTouchingControls) {
  w.edit1.content = "x";
  w.ClickAt(t0);
  // Three seconds into a wait of ten, so neither the deadline nor the fetch has come.
  p.loop.At(t0 + 3000, [&] { p.loop.closed = true; });
  RunUntilIdle();
  EXPECT_TRUE(p.backend.fetcher.requests.empty());
  EXPECT_TRUE(w.edit3.writes.empty());
  EXPECT_TRUE(w.edit2.writes.empty());
  EXPECT_TRUE(p.backend.clipboard.texts.empty());
  EXPECT_LT(p.loop.now, t0 + 10000) << "the wait returned at the close, not at its deadline";
}

// The close at 4 s finds the second click's wait nested in the first one's. Normally the outer run
// goes on to fetch when the nested one returns; here it has to see the close as well and return
// without fetching.
TEST_F(Handlers, ClosingDuringANestedWaitEndsBothRuns) {
  w.edit1.content = "x";
  w.ClickAt(t0);
  w.ClickAt(t0 + 2000);
  p.loop.At(t0 + 4000, [&] { p.loop.closed = true; });
  RunUntilIdle();
  EXPECT_TRUE(p.backend.fetcher.requests.empty());
  EXPECT_TRUE(p.backend.clipboard.texts.empty());
}

TEST(HandlersSettings, TheBundledResolverIsStartedOnlyForItsOwnPrefix) {
  const struct {
    const char* prefix;
    std::vector<std::uint16_t> want;
  } rows[] = {
      {"http://127.0.0.1:8720/resolve?url=", {8720}},
      {"http://127.0.0.1:8721/resolve?url=", {}},
      {"http://localhost:8720/resolve?url=", {}},
      {"https://resolver.example/resolve?url=", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.prefix);
    // The settings hold the prefix in enciphered form only, so each one is enciphered here with
    // the same key that is handed over beside it.
    FakeProgram q{ResolverSettings{EncipherToHexText(ByteText(row.prefix), "k"), "k"}};
    q.w.edit1.content = "x";
    q.w.ClickAt(q.loop.now);
    ASSERT_TRUE(q.loop.RunUntilIdle());
    EXPECT_EQ(q.backend.resolver.ports, row.want);
    EXPECT_EQ(q.backend.fetcher.requests.size(), 1u);
  }
}

TEST(HandlersSettings, BrokenSettingsSayOneLineAtTheClick) {
  const ByteText prefix("http://127.0.0.1:8720/resolve?url=");
  const struct {
    const char* what;
    ResolverSettings settings;
    const char* line;  // empty: nothing said
  } rows[] = {
      {"good", {EncipherToHexText(prefix, "MyKey123"), "MyKey123"}, ""},
      {"not hexadecimal", {"ZZ,41,", "MyKey123"}, "not hexadecimal"},
      {"odd digits", {"414", "MyKey123"}, "odd number"},
      {"wrong key", {EncipherToHexText(prefix, "MyKey123"), "OtherKey"}, "a wrong key?"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::ostringstream said;
    // Redirected before the program is built, so a line written during construction would be
    // caught as well as one written at the click.
    std::streambuf* const was = std::cerr.rdbuf(said.rdbuf());
    FakeProgram q{row.settings};
    q.w.edit1.content = "x";
    q.w.ClickAt(q.loop.now);
    const bool idle = q.loop.RunUntilIdle();
    // Put back before the assertion below, which leaves the test on failure; std::cerr would then
    // keep pointing at a buffer that is destroyed with `said`.
    std::cerr.rdbuf(was);
    ASSERT_TRUE(idle);
    if (row.line[0] == '\0') {
      EXPECT_EQ(said.str(), "");
    } else {
      EXPECT_NE(said.str().find(row.line), std::string::npos) << said.str();
      // The first line end is also the last character, so exactly one line was written.
      EXPECT_EQ(said.str().find('\n'), said.str().size() - 1) << "one line: " << said.str();
      EXPECT_EQ(q.w.label.captions.back(), OutcomeText(Outcome::kBadSettings));
    }
    EXPECT_EQ(q.backend.fetcher.requests.size(), 1u) << "the click still asks what it has";
  }
}

}  // namespace
}  // namespace tolvane
