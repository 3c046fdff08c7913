// The program's own texts are spelled as GB18030 escapes in the sources; here each is checked
// against its UTF-8 form converted by the C library's iconv.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "app/program.h"
#include "resolve/handlers.h"
#include "ui/window_def.h"

namespace tolvane {
namespace {

// Converts the whole text in one iconv call; a failure is reported through EXPECT_TRUE, so the
// caller still goes on with the bytes written up to that point.
std::string ToGb18030(const std::string& utf8) {
  iconv_t cd = iconv_open("GB18030", "UTF-8");
  std::string in = utf8;
  // Twice the UTF-8 length is enough: a GB18030 character takes at most four bytes, and one that
  // takes four has at least two in UTF-8.
  std::string out(in.size() * 2 + 4, '\0');
  char* inPtr = in.data();
  char* outPtr = out.data();
  std::size_t inLeft = in.size();
  std::size_t outLeft = out.size();
  const bool ok = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  EXPECT_TRUE(ok) << utf8;
  out.resize(out.size() - outLeft);
  return out;
}

TEST(GbkTexts, AreByteExact) {
  // Kept in a named local because the table below holds only a string_view of it, which must stay
  // valid through the loop.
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(c.bytes), ToGb18030(c.utf8)) << c.utf8;
  }
  EXPECT_EQ(MessageOutOfMemory(12).View(), ToGb18030("分配 12 字节内存失败!"));
  EXPECT_EQ(CountdownPrefix().Size(), 10u);
  // Four characters of two bytes each plus six ASCII hyphens.
  EXPECT_EQ(CountdownDoneText().Size(), 14u);
}

}  // namespace
}  // namespace tolvane
