// The DASH manifest's XML on Windows: XmlLite is found in the system folder and set up once,
// whichever of many threads asks first.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "media/stream_manifest.h"

namespace tolvane::resolver {
namespace {

const char kManifest[] =
    "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"dynamic\"><Period>"
    "<AdaptationSet codecs=\"avc1.64001f\"><Representation bandwidth=\"900\" width=\"640\" "
    "height=\"360\"/></AdaptationSet></Period></MPD>";

// Where this runs before any other read has loaded XmlLite, the threads race to load it: each
// finds the reader, none a half-made one.
TEST(MediaWin, ManyThreadsReadTheFirstManifestAlike) {
  constexpr int kThreads = 16;
  std::vector<StreamFacts> facts(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&facts, i] { facts[static_cast<std::size_t>(i)] = ReadDashManifest(kManifest); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const StreamVariant expected{640, 360, 900, "avc1.64001f"};
  for (const StreamFacts& one : facts) {
    ASSERT_EQ(one.variants.size(), 1u);
    EXPECT_EQ(one.variants[0], expected);
    EXPECT_EQ(one.live, true);
  }
}

TEST(MediaWin, XmlLiteIsTheSystemOne) {
  ASSERT_FALSE(ReadDashManifest(kManifest).Empty());
  const HMODULE module = GetModuleHandleW(L"xmllite.dll");
  ASSERT_NE(module, nullptr);
  std::wstring path(MAX_PATH, L'\0');
  const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  ASSERT_GT(length, 0u);
  path.resize(length);
  std::wstring system(MAX_PATH, L'\0');
  const UINT systemLength = GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  ASSERT_GT(systemLength, 0u);
  system.resize(systemLength);
  ASSERT_GT(path.size(), system.size());
  EXPECT_EQ(CompareStringOrdinal(path.data(), static_cast<int>(system.size()), system.data(),
                                 static_cast<int>(system.size()), TRUE),
            CSTR_EQUAL);
  EXPECT_EQ(path[system.size()], L'\\');
}

}  // namespace
}  // namespace tolvane::resolver
