#include "resolve/handlers.h"

#include "cipher/cipher.h"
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
  static const ByteText kText("\xD7\xB4\xCC\xAC------\xD7\xB4\xCC\xAC");  // 状态------状态
  return kText;
}

void OnResolveClicked(HandlerEnv& env) {
  ProgramState& state = env.state;
  MainControls& c = env.controls;

  const ByteText prefix =
      DecipherHexText(env.settings.ResolverCipherText, env.settings.ResolverKey);
  const ByteText input = c.编辑框1.Content();
  // The input is joined as it stands: not trimmed, validated or escaped.
  state.RequestUrl = TextConcat(prefix, input);
  c.超文本浏览框1.SetAddress(state.RequestUrl);
  c.时钟1.SetPeriod(kCountdownPeriodMs);
  state.CountdownRemaining = kCountdownStart;

  // A second click inside this wait runs the whole command nested. When this wait returns, the
  // nested run's deadline has already passed ours, so we fetch the RequestUrl it left.
  if (!env.wait.WaitPumpingEvents(kResolveWaitMs)) {
    return;  // the window closed during the wait: nothing left to show anything in
  }

  const ByteBuffer bytes = env.fetcher.FetchPage(state.RequestUrl);
  state.PageText = BytesToText(bytes);
  c.编辑框3.SetContent(state.PageText);
  const ByteText address = TextBetween(state.PageText, StartMarker(), EndMarker());
  c.编辑框2.SetContent(address);
  // The clipboard gets what the result field holds after the write, not the cut value itself.
  const ByteText shown = c.编辑框2.Content();
  env.clipboard.SetClipboardText(shown);
}

void OnCountdownTick(HandlerEnv& env) {
  ProgramState& state = env.state;
  state.CountdownRemaining -= 1;
  if (state.CountdownRemaining >= 0) {
    env.controls.透明标签1.SetCaption(
        TextConcat(CountdownPrefix(), ToText(state.CountdownRemaining), CountdownSuffix()));
  } else {
    env.controls.透明标签1.SetCaption(CountdownDoneText());
    env.controls.时钟1.SetPeriod(0);
  }
}

}  // namespace tolvane
