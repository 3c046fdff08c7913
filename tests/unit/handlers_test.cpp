#include "resolve/handlers.h"

#include <gtest/gtest.h>

#include <string>

#include "app/settings.h"
#include "fakes.h"
#include "resolve/text_between.h"

namespace tolvane {
namespace {

using testing::FakeProgram;
using testing::FakeWindow;

const std::string kPrefix = "http://127.0.0.1:8720/resolve?url=";

std::string Page(const std::string& media) {
  return "<html><body>\r\n" + std::string(StartMarker().View()) + media +
         std::string(EndMarker().View()) + "</p></video></body></html>";
}

ByteText Tick(int n) {
  return TextConcat(CountdownPrefix(), ToText(n), CountdownSuffix());
}

class Handlers : public ::testing::Test {
 protected:
  // Runs the loop until nothing is scheduled, as the event loop would between user actions;
  // a countdown that never stops fails here at once instead of hanging.
  void RunUntilIdle() { ASSERT_TRUE(p.loop.RunUntilIdle()) << "the program never went idle"; }
  FakeProgram p{DefaultResolverSettings()};
  FakeWindow& w = p.w;
  const std::uint64_t t0 = p.loop.now;
};

TEST_F(Handlers, OneClickResolvesAndCountsDown) {
  const std::string media = "https://cdn.example/v/1.mp4";
  w.edit1.content = "https://video.example/watch?v=1";
  p.backend.fetcher.pages[kPrefix + "https://video.example/watch?v=1"] = Page(media);
  w.ClickAt(t0 + 5);
  RunUntilIdle();

  const ByteText url(kPrefix + "https://video.example/watch?v=1");
  EXPECT_EQ(p.program.State().RequestUrl, url);
  EXPECT_EQ(w.viewer.addresses, std::vector<std::string>{std::string(url.View())});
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
  EXPECT_EQ(p.program.State().CountdownRemaining, -1);
  EXPECT_TRUE(p.loop.queue.empty()) << "no tick after the status text";
}

TEST_F(Handlers, TheWaitBlocksRatherThanSpins) {
  w.ClickAt(t0);
  RunUntilIdle();
  // One block per tick and one for the deadline; a spinning wait would call far more often.
  EXPECT_LE(p.loop.blocks, 14);
}

TEST_F(Handlers, TheClipboardGetsWhatTheResultFieldReadsBack) {
  // A field that changes what it is given (as a toolkit might) decides what is copied.
  w.edit2.shows = ByteText("as shown");
  p.backend.fetcher.pages[kPrefix] = Page("x.mp4");
  w.ClickAt(t0);
  RunUntilIdle();
  EXPECT_EQ(p.backend.clipboard.texts, std::vector<ByteText>{ByteText("as shown")});
}

TEST_F(Handlers, EmptyInputSendsThePrefixAloneAndSpacesStay) {
  w.ClickAt(t0);
  RunUntilIdle();
  EXPECT_EQ(p.backend.fetcher.requests, std::vector<ByteText>{ByteText(kPrefix)});

  w.edit1.content = "  a b  ";
  w.ClickAt(p.loop.now + 1);
  RunUntilIdle();
  EXPECT_EQ(p.backend.fetcher.requests.back().View(), kPrefix + "  a b  ");
}

TEST_F(Handlers, AFailedFetchLeavesEverythingEmpty) {
  w.edit1.content = "http://unreachable.example/";
  w.edit2.content = "old result";
  w.ClickAt(t0);
  RunUntilIdle();
  EXPECT_EQ(w.edit3.content, ByteText());
  EXPECT_EQ(w.edit2.content, ByteText());
  EXPECT_EQ(p.backend.clipboard.texts, std::vector<ByteText>{ByteText()});
  EXPECT_EQ(w.label.captions.back(), CountdownDoneText());
}

TEST_F(Handlers, ASecondClickDuringTheWaitRunsNestedAndIsFetchedTwice) {
  w.edit1.content = "first";
  p.backend.fetcher.pages[kPrefix + "second"] = Page("second.mp4");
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
  EXPECT_EQ(w.edit2.writes, (std::vector<ByteText>{"second.mp4", "second.mp4"}));
  EXPECT_EQ(p.backend.clipboard.texts.size(), 2u);
  // The countdown went 9..4, then back to 9 (the timer kept its phase), down to 0, then done.
  std::vector<ByteText> want;
  for (int n = 9; n >= 4; --n)
    want.push_back(Tick(n));
  for (int n = 9; n >= 0; --n)
    want.push_back(Tick(n));
  want.push_back(CountdownDoneText());
  EXPECT_EQ(w.label.captions, want);
  EXPECT_EQ(w.timerSource.starts, 1) << "the second period write changed nothing";
}

TEST_F(Handlers, AClickQueuedDuringANestedFetchRunsBeforeTheOuterFetch) {
  // The nested run's fetch blocks the thread while the user clicks once more; when the nested
  // run returns into the outer wait, that click is dispatched before the outer run looks at
  // its deadline, so it fetches what the third run left.
  w.edit1.content = "first";
  w.ClickAt(t0);
  p.loop.At(t0 + 2000, [&] {
    w.edit1.content = "second";
    p.program.Click();
  });
  bool clicked = false;
  p.backend.fetcher.during = [&] {
    p.loop.now += 500;
    if (!clicked) {
      clicked = true;
      w.edit1.content = "third";
      w.ClickAt(p.loop.now);
    }
  };
  RunUntilIdle();
  const ByteText second(kPrefix + "second");
  const ByteText third(kPrefix + "third");
  EXPECT_EQ(p.backend.fetcher.requests, (std::vector<ByteText>{second, third, third}));
}

TEST_F(Handlers, ClosingDuringTheWaitStopsWithoutFetchingOrTouchingControls) {
  w.edit1.content = "x";
  w.ClickAt(t0);
  p.loop.At(t0 + 3000, [&] { p.loop.closed = true; });
  RunUntilIdle();
  EXPECT_TRUE(p.backend.fetcher.requests.empty());
  EXPECT_TRUE(w.edit3.writes.empty());
  EXPECT_TRUE(w.edit2.writes.empty());
  EXPECT_TRUE(p.backend.clipboard.texts.empty());
  EXPECT_LT(p.loop.now, t0 + 10000) << "the wait returned at the close, not at its deadline";
}

TEST_F(Handlers, ClosingDuringANestedWaitEndsBothRuns) {
  w.ClickAt(t0);
  w.ClickAt(t0 + 2000);
  p.loop.At(t0 + 4000, [&] { p.loop.closed = true; });
  RunUntilIdle();
  EXPECT_TRUE(p.backend.fetcher.requests.empty());
  EXPECT_TRUE(p.backend.clipboard.texts.empty());
}

TEST_F(Handlers, APageWithoutMarkersGivesAnEmptyResult) {
  p.backend.fetcher.pages[kPrefix] = "<html>" + std::string(EndMarker().View()) + "</html>";
  w.edit2.content = "stale";
  w.ClickAt(t0);
  RunUntilIdle();
  EXPECT_EQ(w.edit2.content, ByteText());
  EXPECT_EQ(p.backend.clipboard.texts, std::vector<ByteText>{ByteText()});
}

}  // namespace
}  // namespace tolvane
