#include "platform/win32/settings_win32.h"

#include <windows.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "app/backend.h"
#include "app/settings.h"
#include "platform/win32/text_win32.h"

namespace tolvane::win32 {
namespace {

std::wstring Widen(const char* ascii) {
  return FromGb18030(ascii);
}

// GetPrivateProfileStringW gives the default for a key that is absent, so a default no file
// can hold (a lone control character) tells absent from empty.
std::optional<ByteText> IniValue(const std::wstring& iniPath, const char* key) {
  constexpr wchar_t kAbsent[] = L"\x1";
  std::vector<wchar_t> buffer(4096);
  for (;;) {
    const DWORD n =
        GetPrivateProfileStringW(Widen(kSettingsSection).c_str(), Widen(key).c_str(), kAbsent,
                                 buffer.data(), static_cast<DWORD>(buffer.size()), iniPath.c_str());
    if (n + 1 < buffer.size() || buffer.size() > (1U << 20)) {
      const std::wstring value(buffer.data(), n);
      if (value == kAbsent) {
        return std::nullopt;
      }
      return ByteText(ToGb18030(value));
    }
    buffer.resize(buffer.size() * 4);  // cut to fit: try again with more room
  }
}

std::optional<ByteText> EnvValue(const char* name) {
  const std::wstring wideName = Widen(name);
  const DWORD needed = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (needed == 0) {
    return std::nullopt;
  }
  std::wstring value(needed, L'\0');
  const DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(), needed);
  value.resize(n < needed ? n : 0);
  return ByteText(ToGb18030(value));
}

}  // namespace

std::wstring ProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) {
      return {};
    }
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

SettingsLayer ReadSettingsFile(const std::wstring& iniPath) {
  if (GetFileAttributesW(iniPath.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return {};
  }
  // GetPrivateProfileString reads what it can of any file and says nothing of a file it cannot
  // open, so that is checked first.
  const HANDLE file = CreateFileW(iniPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "tolvane: %s: cannot be read; using the built-in resolver settings\n",
                 ToCodePage(iniPath, CP_UTF8).c_str());
    return {};
  }
  CloseHandle(file);
  return {IniValue(iniPath, kSettingsCipherKey), IniValue(iniPath, kSettingsKeyKey)};
}

SettingsLayer ReadSettingsEnvironment() {
  return {EnvValue(kEnvCipher), EnvValue(kEnvKey)};
}

}  // namespace tolvane::win32

namespace tolvane {

ResolverSettings LoadResolverSettings() {
  const ResolverSettings settings = ApplySettingsLayer(
      DefaultResolverSettings(),
      win32::ReadSettingsFile(win32::ProgramFolder() + win32::FromGb18030(kSettingsFileName)));
  return ApplySettingsLayer(settings, win32::ReadSettingsEnvironment());
}

}  // namespace tolvane
