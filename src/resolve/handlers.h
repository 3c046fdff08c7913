// The two event handlers that carry all of the program's behaviour: the click of 超级按钮1
// (OnResolveClicked) and the periodic event of 时钟1 (OnCountdownTick).
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <stop_token>

#include "runtime/byte_text.h"
#include "runtime/services.h"
#include "ui/main_controls.h"

namespace tolvane {

/// The values the handlers share, owned by the program for its whole run.
struct ProgramState {
  std::int32_t CountdownRemaining = 0;
  ByteText RequestUrl;
  ByteText PageText;
  /// What the label shows once the countdown is over: the last command's outcome
  /// (OutcomeText), empty while that command has not ended.
  ByteText FinalStatus;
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
  /// Runs `work` on a thread of its own and dispatches window events (re-entry included) as
  /// WaitPumpingEvents does until it has returned; true then. When the main window closes
  /// first, requests `work` to stop through its token, waits for it to return and gives false:
  /// the caller must then stop without touching a control. Work that ends within a few tens of
  /// milliseconds returns before any event is dispatched.
  virtual bool RunPumpingEvents(const std::function<void(std::stop_token)>& work) = 0;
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
  BundledResolver& bundled;
  Clipboard& clipboard;
  const ResolverSettings& settings;
  /// Where a click says what is wrong with the settings: one line each (stderr).
  std::ostream& log;
};

/// How long the resolve command lets the browser load before it fetches the page itself, and the
/// countdown's start and period.
inline constexpr std::int32_t kResolveWaitMs = 10000;
inline constexpr std::int32_t kCountdownStart = 10;
inline constexpr std::int32_t kCountdownPeriodMs = 1000;

/// Deciphers the resolver prefix (one line on `log` when the settings are broken), joins it with
/// 编辑框1's content into RequestUrl, starts the bundled resolver when the prefix names it and
/// nothing answers there, has the browser load RequestUrl, starts the countdown, waits, lets
/// the page go, fetches RequestUrl (as it stands after the wait: a click during the wait runs
/// nested and leaves its own) while events go on, shows the page in 编辑框3 and the address
/// cut out of it in 编辑框2, and puts what 编辑框2 then holds on the clipboard. When no safe
/// address came out, 编辑框2 is emptied, the clipboard keeps what it held, and FinalStatus
/// says why (resolve/outcome.h). Blank input shows kEmptyInput at once and asks nothing. When
/// the window closes during the wait or the fetch it stops there, touching no control; a
/// fetch whose RequestUrl a later click replaced shows nothing (that click shows its own).
void OnResolveClicked(HandlerEnv& env);

/// One countdown step on 透明标签1: "剩余时间：N秒" while the count is 0 or above, then the
/// command's FinalStatus ("正在获取地址" while its fetch still runs) and the timer stops.
void OnCountdownTick(HandlerEnv& env);

/// The texts the countdown shows, GB18030.
const ByteText& CountdownPrefix();  // 剩余时间：
const ByteText& CountdownSuffix();  // 秒
const ByteText& CountdownDoneText();  // 状态------状态
const ByteText& CountdownPendingText();  // 正在获取地址

/// The loopback port of the bundled resolver when `prefix` names it
/// (http://127.0.0.1:8720/...), else 0.
std::uint16_t BundledResolverPortOf(const ByteText& prefix);

}  // namespace tolvane
