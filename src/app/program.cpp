/*
 * Connects a backend's window to the two handlers and supplies the texts of the fatal error box.
 * Construction loads the window and builds the handlers' environment from its parts; Run then
 * shows the window and stays in its event loop until that returns. Clicks and ticks come back in
 * through Click and Tick, which run the handlers on the shared state under Guard, so an exception
 * ends up as a fatal error report instead of unwinding into the backend.
 */
#include "app/program.h"

#include <algorithm>
#include <iostream>
#include <new>
#include <string>
#include <utility>

namespace tolvane {

void OnProgramExit(ProgramState& state) {
  state.RequestUrl = {};
  state.PageText = {};
  state.FinalStatus = {};
}

const ByteText& FatalErrorTitle() {
  static const ByteText kText("\xB4\xED\xCE\xF3");  // 错误
  return kText;
}

ByteText FatalErrorText(std::int32_t code, const ByteText& message) {
  static const ByteText kHead("\xD4\xCB\xD0\xD0\xCA\xB1\xB3\xF6\xB4\xED!");    // 运行时出错!
  static const ByteText kCode("\xB4\xED\xCE\xF3\xB4\xFA\xC2\xEB\xA3\xBA");     // 错误代码：
  static const ByteText kMessage("\xB4\xED\xCE\xF3\xD0\xC5\xCF\xA2\xA3\xBA");  // 错误信息：
  static const ByteText kLineEnd("\r\n");
  ByteText text = TextConcat(kHead, kLineEnd, kLineEnd);
  if (code != 0) {
    text = TextConcat(text, kCode, ToText(code), kLineEnd, kLineEnd);
  }
  if (!message.Empty()) {
    text = TextConcat(text, kMessage, message, kLineEnd);
  }
  return text;
}

const ByteText& MessageLoadTemplates() {
  // 载入窗口模板数据段出错!
  static const ByteText kText(
      "\xD4\xD8\xC8\xEB\xB4\xB0\xBF\xDA\xC4\xA3\xB0\xE5\xCA\xFD\xBE\xDD\xB6\xCE\xB3\xF6\xB4\xED!");
  return kText;
}

const ByteText& MessageLoadWindow() {
  static const ByteText kText("\xD4\xD8\xC8\xEB\xC6\xF4\xB6\xAF\xB4\xB0\xBF\xDA\xCA\xA7\xB0\xDC");
  return kText;  // 载入启动窗口失败
}

const ByteText& MessageWindowNotLoaded() {
  static const ByteText kText("\xD6\xB8\xB6\xA8\xB4\xB0\xBF\xDA\xC9\xD0\xCE\xB4\xD4\xD8\xC8\xEB");
  return kText;  // 指定窗口尚未载入
}

ByteText MessageOutOfMemory(std::int64_t bytes) {
  // 分配 %d 字节内存失败!
  return TextConcat("\xB7\xD6\xC5\xE4 ", ByteText(std::to_string(bytes)),
                    " \xD7\xD6\xBD\xDA\xC4\xDA\xB4\xE6\xCA\xA7\xB0\xDC!");
}

// Members are built in their declaration order, which this list follows: the window must exist
// before the timer, browser, wait and controls are taken from it, and env_ comes last because it
// ties them together. The backend receives *this while those later members are still unbuilt, so
// it must not deliver a click or tick during loading.
Program::Program(Backend& backend, ResolverSettings settings)
    : backend_(backend),
      settings_(std::move(settings)),
      window_(Loaded(backend.LoadMainWindow(*this))),
      timer_(window_->时钟1()),
      browser_(window_->超文本浏览框1()),
      wait_(window_->Events()),
      controls_{window_->编辑框1(),
                window_->编辑框2(),
                window_->编辑框3(),
                window_->透明标签1(),
                timer_,
                browser_},
      env_{state_,
           controls_,
           wait_,
           backend_.Fetcher(),
           backend_.Resolver(),
           backend_.SystemClipboard(),
           settings_,
           std::cerr} {}

// Checks for null inside the initializer list, because the next initializers already dereference
// window_.
std::unique_ptr<BackendWindow> Program::Loaded(std::unique_ptr<BackendWindow> window) {
  if (!window) {
    ReportFatalError(MessageLoadWindow());
  }
  return window;
}

int Program::Run() {
  window_->Show();
  const int code = window_->Events().RunLoop();
  OnProgramExit(state_);
  return code;
}

void Program::Click() noexcept {
  Guard([this] { OnResolveClicked(env_); });
}

void Program::Tick() noexcept {
  Guard([this] { OnCountdownTick(env_); });
}

ControlId Program::NextFocus(std::optional<ControlId> current, FocusStep step) {
  const auto& order = FocusOrder();
  const auto n = static_cast<std::ptrdiff_t>(order.size());
  const auto it = current ? std::find(order.begin(), order.end(), *current) : order.end();
  std::ptrdiff_t next = 0;
  if (it == order.end()) {
    next = step == FocusStep::kForward ? 0 : n - 1;
  } else {
    // Stepping back adds n - 1 rather than subtracting 1, so the remainder never goes negative:
    // with n = 4, index 0 gives (0 + 3) % 4 = 3.
    next = ((it - order.begin()) + (step == FocusStep::kForward ? 1 : n - 1)) % n;
  }
  return order[static_cast<std::size_t>(next)];
}

ByteText Program::FatalMessage(const std::exception_ptr& error) noexcept {
  if (!error) {
    return {};
  }
  // The outer try is needed because building a message can itself throw, and a handler's exception
  // is not caught by its sibling handlers; escaping this noexcept function would terminate the
  // program.
  try {
    try {
      std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
      return MessageOutOfMemory(0);
    } catch (const std::exception& e) {
      return ByteText(e.what());
    } catch (...) {
      return {};
    }
  } catch (...) {
    return {};  // no memory left even for the message: the box still comes up
  }
}

}  // namespace tolvane
