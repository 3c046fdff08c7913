// The GTK boundary's text conversion, GB18030 <-> UTF-8, on pages of the size the page text
// field receives: plain ASCII, Chinese text, and bytes that are no GB18030 at all.
#include <benchmark/benchmark.h>

#include <string>

#include "text_gtk.h"

namespace {

std::string Page(const char* unit, std::size_t bytes) {
  std::string page;
  while (page.size() < bytes) {
    page += unit;
  }
  page.resize(bytes);
  return page;
}

void Convert(benchmark::State& state, const char* unit) {
  const tolvane::ByteText text(Page(unit, static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    const std::string utf8 = tolvane::gtk::ToUtf8(text);
    benchmark::DoNotOptimize(tolvane::gtk::FromUtf8(utf8));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void ToUtf8AndBackAscii(benchmark::State& state) {
  Convert(state, "<a href=\"/v?id=1\">x</a>\r\n");
}
void ToUtf8AndBackChinese(benchmark::State& state) {
  Convert(state, "\xCA\xD3\xC6\xB5\xB5\xD8\xD6\xB7\xBB\xF1\xC8\xA1");  // 视频地址获取
}
void ToUtf8AndBackInvalid(benchmark::State& state) {
  Convert(state, "\xFF\x80\x81 ");
}

BENCHMARK(ToUtf8AndBackAscii)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(ToUtf8AndBackChinese)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(ToUtf8AndBackInvalid)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
