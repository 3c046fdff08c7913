// The core's text work on the sizes it meets: a resolver page of a few KiB up to the 64 MiB
// cap of the page fetch, and the decipher that runs on every click.
#include <benchmark/benchmark.h>

#include <string>

#include "app/settings.h"
#include "cipher/cipher.h"
#include "resolve/text_between.h"

namespace {

std::string PageOf(std::size_t bytes, bool withMarkers) {
  std::string page;
  page.reserve(bytes + 400);
  while (page.size() < bytes) page += "<div class=\"x\">\xC4\xE3\xBA\xC3 some text</div>\r\n";
  if (withMarkers) {
    page += std::string(tolvane::StartMarker().View()) + "https://cdn.example/v.mp4" +
            std::string(tolvane::EndMarker().View());
  }
  return page;
}

void BM_TextBetween(benchmark::State& state) {
  const tolvane::ByteText page(PageOf(static_cast<std::size_t>(state.range(0)), true));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tolvane::TextBetween(page, tolvane::StartMarker(), tolvane::EndMarker()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TextBetween)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);

void BM_DecipherDefault(benchmark::State& state) {
  const tolvane::ResolverSettings s = tolvane::DefaultResolverSettings();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tolvane::DecipherHexText(s.ResolverCipherText, s.ResolverKey));
  }
}
BENCHMARK(BM_DecipherDefault);

}  // namespace

BENCHMARK_MAIN();
