// Program-level pieces shared by the backends: the exit routine and fatal error reporting.
#pragma once

#include <cstdint>

#include "resolve/handlers.h"
#include "runtime/byte_text.h"

namespace tolvane {

/// The exit routine, run once on normal exit: releases RequestUrl and PageText.
void OnProgramExit(ProgramState& state);

/// The exit code after a fatal error (255 as a POSIX parent sees it).
inline constexpr int kFatalExitCode = -1;

/// The fatal error box's title, "错误".
const ByteText& FatalErrorTitle();

/// The fatal error box's text: "运行时出错!" and an empty line; when `code` is not 0,
/// "错误代码：" with the code and an empty line; when `message` is not empty, "错误信息：" with the
/// message and a line end. Line ends are CR LF.
ByteText FatalErrorText(std::int32_t code, const ByteText& message);

/// The fatal error messages the program can raise.
const ByteText& MessageLoadTemplates();   // 载入窗口模板数据段出错!
const ByteText& MessageLoadWindow();      // 载入启动窗口失败
const ByteText& MessageWindowNotLoaded(); // 指定窗口尚未载入
/// "分配 N 字节内存失败!" for `bytes` that could not be allocated.
ByteText MessageOutOfMemory(std::int64_t bytes);

}  // namespace tolvane
