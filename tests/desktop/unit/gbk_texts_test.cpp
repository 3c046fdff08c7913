// The program's own texts are spelled as GB18030 escapes in the sources; here each is checked
// against its UTF-8 form converted by iconv.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/program.h"
#include "convert_iconv.h"
#include "resolve/handlers.h"
#include "resolve/outcome.h"
#include "ui/window_def.h"

namespace tolvane {
namespace {

// Uses EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value. A failed
// conversion is recorded and yields an empty string, so the remaining cases still run.
std::string ToGb18030(const std::string& utf8) {
  const std::optional<std::string> gb = ConvertStrict("GB18030", "UTF-8", utf8);
  EXPECT_TRUE(gb.has_value()) << utf8;
  return gb.value_or("");
}

// A changed text must be changed here too, in its UTF-8 spelling, or its case fails.
TEST(GbkTexts, AreByteExact) {
  // Kept in a local that outlives the loop, since the table stores only a string_view of it. The 5
  // and the x must both reappear in the expected message.
  const ByteText fatal = FatalErrorText(5, "x");
  const struct {
    const char* utf8;
    std::string_view bytes;
  } cases[] = {
      {"剩余时间：", CountdownPrefix().View()},
      {"秒", CountdownSuffix().View()},
      {"状态------状态", CountdownDoneText().View()},
      {"by：Merrow", Control(ControlId::k透明标签1).initialText},
      {"获取地址", Control(ControlId::k超级按钮1).initialText},
      {"错误", FatalErrorTitle().View()},
      {"载入窗口模板数据段出错!", MessageLoadTemplates().View()},
      {"载入启动窗口失败", MessageLoadWindow().View()},
      {"指定窗口尚未载入", MessageWindowNotLoaded().View()},
      {"运行时出错!\r\n\r\n错误代码：5\r\n\r\n错误信息：x\r\n", fatal.View()},
      {"正在获取地址", CountdownPendingText().View()},
      {"请先粘贴网址", OutcomeText(Outcome::kEmptyInput).View()},
      {"未找到视频地址", OutcomeText(Outcome::kNoVideo).View()},
      {"连不上解析服务", OutcomeText(Outcome::kUnreachable).View()},
      {"解析服务无响应", OutcomeText(Outcome::kNoAnswer).View()},
      {"网址被拒绝", OutcomeText(Outcome::kRefused).View()},
      {"请求太频繁", OutcomeText(Outcome::kRateLimited).View()},
      {"解析服务出错", OutcomeText(Outcome::kResolverFailed).View()},
      {"解析设置有误", OutcomeText(Outcome::kBadSettings).View()},
      {"视频地址不安全", OutcomeText(Outcome::kUnsafeAddress).View()},
  };
  for (const auto& c : cases) {
    // Copied into a std::string so that both sides have one type; length and every byte must
    // match. The readable UTF-8 spelling names the failing case.
    EXPECT_EQ(std::string(c.bytes), ToGb18030(c.utf8)) << c.utf8;
  }
  // The number is part of the text, so 12 must come out as plain decimal digits between the
  // converted characters.
  EXPECT_EQ(MessageOutOfMemory(12).View(), ToGb18030("分配 12 字节内存失败!"));
}

}  // namespace
}  // namespace tolvane
