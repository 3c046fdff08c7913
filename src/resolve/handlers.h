// The two event handlers that carry all of the program's behaviour: the click of 超级按钮1
// (OnResolveClicked) and the periodic event of 时钟1 (OnCountdownTick).
#pragma once

#include <cstdint>

#include "runtime/byte_text.h"
#include "runtime/services.h"
#include "ui/main_controls.h"

namespace tolvane {

/// The three values the handlers share, owned by the program for its whole run.
struct ProgramState {
  std::int32_t CountdownRemaining = 0;
  ByteText RequestUrl;
  ByteText PageText;
};

/// The event-pumping wait the resolve command uses.
class EventWait {
 public:
  virtual ~EventWait() = default;
  /// Dispatches window events, re-entry included, until at least `ms` milliseconds have passed,
  /// blocking on the event source in between (never spinning). Returns at once for `ms` <= 0.
  /// Returns false, at once, when the main window is closed (before or during the wait): the
  /// caller must then stop without touching a control.
  virtual bool WaitPumpingEvents(std::int32_t ms) = 0;
};

/// The resolver prefix settings, enciphered.
struct ResolverSettings {
  ByteText ResolverCipherText;
  ByteText ResolverKey;
};

/// Everything the handlers reach.
struct HandlerEnv {
  ProgramState& state;
  MainControls& controls;
  EventWait& wait;
  PageFetcher& fetcher;
  Clipboard& clipboard;
  const ResolverSettings& settings;
};

/// How long the resolve command lets the browser load before it fetches the page itself, and the
/// countdown's start and period.
inline constexpr std::int32_t kResolveWaitMs = 10000;
inline constexpr std::int32_t kCountdownStart = 10;
inline constexpr std::int32_t kCountdownPeriodMs = 1000;

/// Deciphers the resolver prefix, joins it with 编辑框1's content into RequestUrl, has the
/// browser load it, starts the countdown, waits, fetches RequestUrl (as it stands after the
/// wait: a click during the wait runs nested and leaves its own), shows the page in 编辑框3,
/// the address cut out of it in 编辑框2, and puts what 编辑框2 then holds on the clipboard.
/// When the window closes during the wait it stops there: no fetch, no control touched.
void OnResolveClicked(HandlerEnv& env);

/// One countdown step on 透明标签1: "剩余时间：N秒" while the count is 0 or above, then
/// "状态------状态" and the timer stops.
void OnCountdownTick(HandlerEnv& env);

/// The texts the countdown shows, GB18030.
const ByteText& CountdownPrefix();  // 剩余时间：
const ByteText& CountdownSuffix();  // 秒
const ByteText& CountdownDoneText();  // 状态------状态

}  // namespace tolvane
