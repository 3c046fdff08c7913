#include "resolve/handlers.h"

#include <gtest/gtest.h>

#include <string>

#include "app/settings.h"
#include "fakes.h"
#include "resolve/text_between.h"

namespace tolvane {
namespace {

using testing::FakeProgram;

const std::string kPrefix = "http://127.0.0.1:8720/resolve?url=";

std::string Page(const std::string& media) {
  return "<html><body>\r\n" + std::string(StartMarker().View()) + media +
         std::string(EndMarker().View()) + "</p></video></body></html>";
}

ByteText Tick(int n) { return TextConcat(CountdownPrefix(), ToText(n), CountdownSuffix()); }

class Handlers : public ::testing::Test {
 protected:
  Handlers() { p.settings = DefaultResolverSettings(); }
  // Runs the loop until nothing is scheduled, as the event loop would between user actions.
  void RunUntilIdle() {
    while (!p.loop.queue.empty() && !p.loop.closed) p.loop.DispatchEvents(p.loop.queue.begin()->first);
  }
  FakeProgram p;
  const std::uint64_t t0 = p.loop.now;
};

TEST_F(Handlers, OneClickResolvesAndCountsDown) {
  const std::string media = "https://cdn.example/v/1.mp4";
  p.edit1.content = "https://video.example/watch?v=1";
  p.fetcher.pages[kPrefix + "https://video.example/watch?v=1"] = Page(media);
  p.ClickAt(t0 + 5);
  RunUntilIdle();

  const ByteText url(kPrefix + "https://video.example/watch?v=1");
  EXPECT_EQ(p.state.RequestUrl, url);
  EXPECT_EQ(p.viewer.addresses, std::vector<ByteText>{url});
  EXPECT_EQ(p.fetcher.requests, std::vector<ByteText>{url});
  EXPECT_EQ(p.edit3.content.View(), Page(media));
  EXPECT_EQ(p.edit2.content.View(), media);
  EXPECT_EQ(p.clipboard.texts, std::vector<ByteText>{ByteText(media)});

  std::vector<ByteText> want;
  for (int n = 9; n >= 0; --n) want.push_back(Tick(n));
  want.push_back(CountdownDoneText());
  EXPECT_EQ(p.label.captions, want);
  EXPECT_EQ(p.timer.Period(), 0);
  EXPECT_EQ(p.state.CountdownRemaining, -1);
  EXPECT_TRUE(p.loop.queue.empty()) << "no tick after the status text";
}

TEST_F(Handlers, TheWaitBlocksRatherThanSpins) {
  p.ClickAt(t0);
  RunUntilIdle();
  // One block per tick and one for the deadline; a spinning wait would call far more often.
  EXPECT_LE(p.loop.blocks, 14);
}

TEST_F(Handlers, TheClipboardGetsWhatTheResultFieldReadsBack) {
  // A field that changes what it is given (as a toolkit might) decides what is copied.
  struct TrimmingBox final : EditBox {
    ByteText Content() const override { return "as shown"; }
    void SetContent(const ByteText&) override {}
  } box;
  MainControls controls{p.edit1, box, p.edit3, p.label, p.timer, p.viewer};
  HandlerEnv env{p.state, controls, p.wait, p.fetcher, p.clipboard, p.settings};
  p.fetcher.pages[kPrefix] = Page("x.mp4");
  p.loop.At(t0, [&] { OnResolveClicked(env); });
  RunUntilIdle();
  EXPECT_EQ(p.clipboard.texts, std::vector<ByteText>{ByteText("as shown")});
}

TEST_F(Handlers, EmptyInputSendsThePrefixAloneAndSpacesStay) {
  p.ClickAt(t0);
  RunUntilIdle();
  EXPECT_EQ(p.fetcher.requests, std::vector<ByteText>{ByteText(kPrefix)});

  p.edit1.content = "  a b  ";
  p.ClickAt(p.loop.now + 1);
  RunUntilIdle();
  EXPECT_EQ(p.fetcher.requests.back().View(), kPrefix + "  a b  ");
}

TEST_F(Handlers, AFailedFetchLeavesEverythingEmpty) {
  p.edit1.content = "http://unreachable.example/";
  p.edit2.content = "old result";
  p.ClickAt(t0);
  RunUntilIdle();
  EXPECT_EQ(p.edit3.content, ByteText());
  EXPECT_EQ(p.edit2.content, ByteText());
  EXPECT_EQ(p.clipboard.texts, std::vector<ByteText>{ByteText()});
  EXPECT_EQ(p.label.captions.back(), CountdownDoneText());
}

TEST_F(Handlers, ASecondClickDuringTheWaitRunsNestedAndIsFetchedTwice) {
  p.edit1.content = "first";
  p.fetcher.pages[kPrefix + "second"] = Page("second.mp4");
  p.ClickAt(t0);
  // At 6.5 s the label shows 4; the user changes the input and clicks again.
  p.loop.At(t0 + 6500, [&] {
    p.edit1.content = "second";
    OnResolveClicked(p.env);
  });
  RunUntilIdle();

  const ByteText second(kPrefix + "second");
  EXPECT_EQ(p.viewer.addresses, (std::vector<ByteText>{ByteText(kPrefix + "first"), second}));
  EXPECT_EQ(p.fetcher.requests, (std::vector<ByteText>{second, second}));
  EXPECT_EQ(p.edit2.writes, (std::vector<ByteText>{"second.mp4", "second.mp4"}));
  EXPECT_EQ(p.clipboard.texts.size(), 2u);
  // The countdown went 9..4, then back to 9 (the timer kept its phase), down to 0, then done.
  std::vector<ByteText> want;
  for (int n = 9; n >= 4; --n) want.push_back(Tick(n));
  for (int n = 9; n >= 0; --n) want.push_back(Tick(n));
  want.push_back(CountdownDoneText());
  EXPECT_EQ(p.label.captions, want);
  EXPECT_EQ(p.timerSource.starts, 1) << "the second period write changed nothing";
}

TEST_F(Handlers, ClosingDuringTheWaitStopsWithoutFetchingOrTouchingControls) {
  p.edit1.content = "x";
  p.ClickAt(t0);
  p.loop.At(t0 + 3000, [&] { p.loop.closed = true; });
  RunUntilIdle();
  EXPECT_TRUE(p.fetcher.requests.empty());
  EXPECT_TRUE(p.edit3.writes.empty());
  EXPECT_TRUE(p.edit2.writes.empty());
  EXPECT_TRUE(p.clipboard.texts.empty());
  EXPECT_LT(p.loop.now, t0 + 10000) << "the wait returned at the close, not at its deadline";
}

TEST_F(Handlers, ClosingDuringANestedWaitEndsBothRuns) {
  p.ClickAt(t0);
  p.loop.At(t0 + 2000, [&] { OnResolveClicked(p.env); });
  p.loop.At(t0 + 4000, [&] { p.loop.closed = true; });
  RunUntilIdle();
  EXPECT_TRUE(p.fetcher.requests.empty());
  EXPECT_TRUE(p.clipboard.texts.empty());
}

TEST_F(Handlers, APageWithoutMarkersGivesAnEmptyResult) {
  p.fetcher.pages[kPrefix] = "<html>" + std::string(EndMarker().View()) + "</html>";
  p.edit2.content = "stale";
  p.ClickAt(t0);
  RunUntilIdle();
  EXPECT_EQ(p.edit2.content, ByteText());
  EXPECT_EQ(p.clipboard.texts, std::vector<ByteText>{ByteText()});
}

TEST(CountdownTexts, AreTheirGbkBytes) {
  EXPECT_EQ(TextLength(CountdownPrefix()), 10);
  EXPECT_EQ(TextLength(CountdownSuffix()), 2);
  EXPECT_EQ(TextLength(CountdownDoneText()), 14);
}

}  // namespace
}  // namespace tolvane
