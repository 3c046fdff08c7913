#include "resolve/handlers.h"

#include <string_view>
#include <utility>

#include "cipher/cipher.h"
#include "resolve/outcome.h"
#include "resolve/text_between.h"

namespace tolvane {

const ByteText& CountdownPrefix() {
  static const ByteText kText("\xCA\xA3\xD3\xE0\xCA\xB1\xBC\xE4\xA3\xBA");  // 剩余时间：
  return kText;
}

const ByteText& CountdownSuffix() {
  static const ByteText kText("\xC3\xEB");  // 秒
  return kText;
}

const ByteText& CountdownDoneText() {
  return OutcomeText(Outcome::kFound);  // 状态------状态
}

const ByteText& CountdownPendingText() {
  static const ByteText kText("\xD5\xFD\xD4\xDA\xBB\xF1\xC8\xA1\xB5\xD8\xD6\xB7");
  return kText;  // 正在获取地址
}

std::uint16_t BundledResolverPortOf(const ByteText& prefix) {
  constexpr std::string_view kOrigin = "http://127.0.0.1:8720/";
  static_assert(kBundledResolverPort == 8720);
  return prefix.View().substr(0, kOrigin.size()) == kOrigin ? kBundledResolverPort : 0;
}

namespace {

// The outcome's text on the label: now, when the countdown is already over (a fetch that took
// longer than the last tick), else at the tick that ends the countdown.
void Finish(HandlerEnv& env, Outcome outcome) {
  env.state.FinalStatus = OutcomeText(outcome);
  if (env.state.CountdownRemaining < 0) {
    env.controls.透明标签1.SetCaption(env.state.FinalStatus);
  }
}

}  // namespace

void OnResolveClicked(HandlerEnv& env) {
  ProgramState& state = env.state;
  MainControls& c = env.controls;

  const ByteText prefix =
      DecipherHexText(env.settings.ResolverCipherText, env.settings.ResolverKey);
  const std::string_view broken = BrokenSettings(env.settings.ResolverCipherText, prefix);
  if (!broken.empty()) {
    env.log << "tolvane: " << broken << "; check the cipher and key settings\n" << std::flush;
  }
  const ByteText input = c.编辑框1.Content();
  if (BlankInput(input)) {
    // Nothing to resolve: said at once, without a request or a countdown.
    c.编辑框2.SetContent({});
    state.FinalStatus = OutcomeText(Outcome::kEmptyInput);
    c.透明标签1.SetCaption(state.FinalStatus);
    return;
  }
  // The input is joined as it stands: not trimmed, validated or escaped.
  state.RequestUrl = TextConcat(prefix, input);
  state.FinalStatus = {};

  if (const std::uint16_t port = BundledResolverPortOf(prefix); port != 0) {
    BundledResolver& bundled = env.bundled;
    if (!env.wait.RunPumpingEvents(
            [&bundled, port](std::stop_token stop) { bundled.EnsureRunning(port, stop); })) {
      return;  // the window closed meanwhile
    }
  }

  c.超文本浏览框1.SetAddress(state.RequestUrl);
  c.时钟1.SetPeriod(kCountdownPeriodMs);
  state.CountdownRemaining = kCountdownStart;

  // A second click inside this wait runs the whole command nested. When this wait returns, the
  // nested run's deadline has already passed ours, so we fetch the RequestUrl it left.
  if (!env.wait.WaitPumpingEvents(kResolveWaitMs)) {
    return;  // the window closed during the wait: nothing left to show anything in
  }
  // Nothing reads the browser after the wait: a busy page ends here, not after the fetch.
  c.超文本浏览框1.PageNoLongerNeeded();

  const ByteText fetched = state.RequestUrl;
  FetchResult result;
  PageFetcher& fetcher = env.fetcher;
  if (!env.wait.RunPumpingEvents([&result, &fetcher, &fetched](std::stop_token stop) {
        result = fetcher.Fetch(fetched, std::move(stop));
      })) {
    return;  // the window closed during the fetch
  }
  if (state.RequestUrl != fetched) {
    return;  // a click during the fetch started a newer command, which has shown its own
  }

  state.PageText = BytesToText(result.body);
  c.编辑框3.SetContent(state.PageText);
  const ByteText address = TextBetween(state.PageText, StartMarker(), EndMarker());
  Outcome outcome = JudgeFetch(result, address, !broken.empty());
  if (outcome == Outcome::kFound) {
    c.编辑框2.SetContent(address);
    // The clipboard gets what the result field holds after the write, not the cut value.
    const ByteText shown = c.编辑框2.Content();
    if (shown.Empty()) {
      outcome = Outcome::kNoVideo;
    } else if (!UnsafeAddress(shown).empty()) {
      outcome = Outcome::kUnsafeAddress;
    } else {
      env.clipboard.SetClipboardText(shown);
    }
  }
  if (outcome != Outcome::kFound) {
    // Nothing to show; an empty text would only take away what the user had on the clipboard.
    c.编辑框2.SetContent({});
  }
  Finish(env, outcome);
}

void OnCountdownTick(HandlerEnv& env) {
  ProgramState& state = env.state;
  state.CountdownRemaining -= 1;
  if (state.CountdownRemaining >= 0) {
    env.controls.透明标签1.SetCaption(
        TextConcat(CountdownPrefix(), ToText(state.CountdownRemaining), CountdownSuffix()));
  } else {
    env.controls.透明标签1.SetCaption(state.FinalStatus.Empty() ? CountdownPendingText()
                                                                : state.FinalStatus);
    env.controls.时钟1.SetPeriod(0);
  }
}

}  // namespace tolvane
