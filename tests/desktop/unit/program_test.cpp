/*
 * Checks the program around the click handler: start and end of a run, the address handed to the
 * browser, keyboard focus and fatal errors. Functions without state are called directly with
 * tables of cases; the rest runs a FakeProgram whose clicks are queued before its loop starts. The
 * fatal paths end the process, so they run as death tests that look at the exit code and the error
 * output.
 */
#include "app/program.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "app/settings.h"
#include "fakes.h"

namespace tolvane {
namespace {

using testing::FakeBackend;
using testing::FakeProgram;

// The count of 3 has to survive: the routine releases the texts and does not reset the whole
// state.
TEST(Program, ExitRoutineReleasesTheTexts) {
  ProgramState state{3, "http://a", "<html>", "done"};
  OnProgramExit(state);
  EXPECT_EQ(state.RequestUrl, ByteText());
  EXPECT_EQ(state.PageText, ByteText());
  EXPECT_EQ(state.FinalStatus, ByteText());
  EXPECT_EQ(state.CountdownRemaining, 3);
}

// A code of 0 and an empty message each leave out their own section, so (0, {}) gives the heading
// alone, and (-7, "m") gives both sections with a blank line between them. The expected texts are
// written as bytes, which keeps the check independent of the encoding of the source.
TEST(Program, FatalErrorText) {
  const std::string head = "\xD4\xCB\xD0\xD0\xCA\xB1\xB3\xF6\xB4\xED!\r\n\r\n";
  const std::string code = "\xB4\xED\xCE\xF3\xB4\xFA\xC2\xEB\xA3\xBA";
  const std::string info = "\xB4\xED\xCE\xF3\xD0\xC5\xCF\xA2\xA3\xBA";
  EXPECT_EQ(FatalErrorText(0, {}).View(), head);
  EXPECT_EQ(FatalErrorText(0, MessageWindowNotLoaded()).View(),
            head + info + std::string(MessageWindowNotLoaded().View()) + "\r\n");
  EXPECT_EQ(FatalErrorText(-7, "m").View(), head + code + "-7\r\n\r\n" + info + "m\r\n");
  EXPECT_EQ(MessageOutOfMemory(4096).View(),
            "\xB7\xD6\xC5\xE4 4096 \xD7\xD6\xBD\xDA\xC4\xDA\xB4\xE6\xCA\xA7\xB0\xDC!");
}

TEST(Program, RunShowsTheWindowRunsTheLoopAndTheExitRoutine) {
  FakeProgram p(DefaultResolverSettings());
  p.w.edit1.content = "http://v.example/";
  // Queued before Run, which returns once the loop has nothing left to do. The click fills
  // RequestUrl, so finding it empty afterwards shows that the exit routine ran.
  p.w.ClickAt(p.loop.now + 5);
  EXPECT_EQ(p.program.Run(), 0);
  EXPECT_EQ(p.w.shows, 1);
  EXPECT_EQ(p.backend.fetcher.requests.size(), 1u);
  EXPECT_EQ(p.program.State().RequestUrl, ByteText()) << "released by the exit routine";
}

TEST(Program, TheBrowserLetsThePageGoWhenTheWaitEnds) {
  FakeProgram p(DefaultResolverSettings());
  p.w.edit1.content = "http://v.example/";
  // One entry for each fetch, so the values show a release before each of them and not just the
  // total at the end.
  std::vector<int> releasedAtFetch;
  p.backend.fetcher.during = [&](const std::stop_token&) {
    releasedAtFetch.push_back(p.w.viewer.released);
  };
  p.w.ClickAt(p.loop.now);
  // The outer wait is due at 10 s but the nested one lasts until 13 s, so the two fetches follow
  // each other directly.
  p.w.ClickAt(p.loop.now + 3000);  // nested in the first
  ASSERT_TRUE(p.loop.RunUntilIdle());
  // The nested wait ends first and lets the page go before its fetch; the outer wait ends at
  // once after it, and nothing loads the page again in between.
  EXPECT_EQ(releasedAtFetch, (std::vector<int>{1, 2}));
  EXPECT_EQ(p.w.viewer.addresses.size(), 2u);
}

TEST(Program, TheBrowserGetsTheRequestBytesThePageFetchSends) {
  // The input joins the prefix raw; the browser gets it percent-encoded like the request line,
  // fragment and existing escapes kept, and about:blank for nothing at all.
  struct Case {
    std::string input;
    std::string want;
  };
  // Bytes above 0x7F are escaped one at a time with no change of character set: \xD6\xD0 becomes
  // %D6%D0. The existing %41 is neither decoded nor escaped again.
  const Case cases[] = {
      {"http://a.example/x y?q=\xD6\xD0#frag", "http://a.example/x%20y?q=%D6%D0#frag"},
      {"http://a.example/%41\"<>\\^`{|}", "http://a.example/%41%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"", "about:blank"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BrowserAddress::NavigationBytes(ByteText(c.input)), c.want) << c.input;
  }
  // The same encoding by way of a click: the space typed by the user reaches the browser as %20
  // behind the resolver's prefix.
  FakeProgram p(DefaultResolverSettings());
  p.w.edit1.content = "http://a.example/x y";
  p.w.ClickAt(p.loop.now);
  ASSERT_TRUE(p.loop.RunUntilIdle());
  EXPECT_EQ(p.w.viewer.addresses,
            std::vector<std::string>{"http://127.0.0.1:8720/resolve?url=http://a.example/x%20y"});
}

TEST(Program, FocusCycle) {
  // FocusOrder(): 编辑框1, 编辑框2, 超级按钮1; the controls outside it count as none.
  struct Case {
    std::optional<ControlId> from;
    FocusStep step;
    ControlId want;
  };
  using Id = ControlId;
  // Both directions wrap round at the ends. With no focus, or with focus on a control outside the
  // order, a forward step enters at the first control and a backward step at the last.
  const Case cases[] = {
      {Id::k编辑框1, FocusStep::kForward, Id::k编辑框2},
      {Id::k编辑框2, FocusStep::kForward, Id::k超级按钮1},
      {Id::k超级按钮1, FocusStep::kForward, Id::k编辑框1},
      {Id::k编辑框1, FocusStep::kBackward, Id::k超级按钮1},
      {Id::k超级按钮1, FocusStep::kBackward, Id::k编辑框2},
      {Id::k编辑框2, FocusStep::kBackward, Id::k编辑框1},
      {std::nullopt, FocusStep::kForward, Id::k编辑框1},
      {std::nullopt, FocusStep::kBackward, Id::k超级按钮1},
      {Id::k超文本浏览框1, FocusStep::kForward, Id::k编辑框1},
      {Id::k编辑框3, FocusStep::kBackward, Id::k超级按钮1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Program::NextFocus(c.from, c.step), c.want)
        << (c.from ? Control(*c.from).name : "none");
  }
}

// std::bad_alloc is itself a std::exception, so it has to be told apart before the general case
// that uses what(). It carries no size, hence the 0. A thrown value of another type, or no
// exception at all, gives an empty message.
TEST(Program, FatalMessageOfAnException) {
  EXPECT_EQ(Program::FatalMessage(std::make_exception_ptr(std::bad_alloc())),
            MessageOutOfMemory(0));
  EXPECT_EQ(Program::FatalMessage(std::make_exception_ptr(std::runtime_error("disk on fire"))),
            ByteText("disk on fire"));
  EXPECT_EQ(Program::FatalMessage(std::make_exception_ptr(42)), ByteText());
  EXPECT_EQ(Program::FatalMessage(nullptr), ByteText());
}

// The exception starts in the fetch and has to come through the handler to end the process. POSIX
// keeps only the low eight bits of an exit status, hence the mask on the expected code.
TEST(ProgramDeathTest, AnExceptionInAHandlerIsTheFatalErrorBox) {
  EXPECT_EXIT(
      {
        FakeProgram p;
        p.w.edit1.content = "http://v.example/";
        p.backend.fetcher.during = [](const std::stop_token&) {
          throw std::runtime_error("fetch blew up");
        };
        p.w.ClickAt(p.loop.now);
        static_cast<void>(p.loop.RunUntilIdle());
      },
      ::testing::ExitedWithCode(kFatalExitCode & 0xFF), "fetch blew up");
}

// Loading fails in the constructor, before any loop or click, and must end the process in the same
// way as a failing handler.
TEST(ProgramDeathTest, AWindowThatCannotBeLoadedIsTheFatalErrorBox) {
  // 载入启动窗口失败
  EXPECT_EXIT(
      {
        FakeBackend backend;
        backend.failLoad = true;
        Program program(backend, {});
      },
      ::testing::ExitedWithCode(kFatalExitCode & 0xFF),
      "\xD4\xD8\xC8\xEB\xC6\xF4\xB6\xAF\xB4\xB0\xBF\xDA\xCA\xA7\xB0\xDC");
}

}  // namespace
}  // namespace tolvane
