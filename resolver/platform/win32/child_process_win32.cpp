/*
 * Provides the pieces for starting a Windows child process with redirected streams: text
 * conversion, error texts, pipes and a limited handle list. MakeChildPipe creates our end first
 * and then opens the child's end by the same name; the child's handle can then be named to
 * InheritOnly, whose list goes into the startup information. Failures come back as empty values or
 * saved error codes, except that missing random bytes throw.
 */
#include "child_process_win32.h"

#include <atomic>

#include "platform/random_bytes.h"

namespace tolvane::resolver::win32 {

std::wstring WideFromUtf8(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  // The first call only measures and the second converts. Invalid UTF-8 makes the measurement 0,
  // hence an empty result.
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                       static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) {
    return {};
  }
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), size);
  return wide;
}

std::string Utf8FromWide(std::wstring_view wide) {
  if (wide.empty()) {
    return {};
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  if (size <= 0) {
    return {};
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

std::string SystemMessage(DWORD code) {
  char* text = nullptr;
  // The system allocates this buffer, so it is copied into a string and released with LocalFree,
  // which accepts null when no message was found.
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message =
      length > 0 && text != nullptr ? std::string(text, length) : "error " + std::to_string(code);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

std::optional<PipeEnds> MakeChildPipe(std::wstring_view prefix, bool toChild, DWORD* failure) {
  // The counter keeps two pipes of one process apart even if the random bytes met.
  static std::atomic<unsigned> counter{0};
  unsigned char random[8];
  FillRandomBytes(random, sizeof random);
  std::wstring name = L"\\\\.\\pipe\\";
  name += prefix;
  name += L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++) + L"-";
  // Each byte becomes two hex digits, high half first: 0xA7 adds "a7", so eight bytes add sixteen
  // characters.
  for (const unsigned char byte : random) {
    constexpr wchar_t kDigits[] = L"0123456789abcdef";
    name += kDigits[byte >> 4];
    name += kDigits[byte & 0xF];
  }
  name += toChild ? L"-in" : L"-out";

  // The pipe must exist before CreateFileW can open it. Its single instance is taken by the
  // child's end below.
  Handle ours(
      CreateNamedPipeW(name.c_str(),
                       (toChild ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                           FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, 1 << 16, 1 << 16, 0, nullptr));
  if (!ours.Valid()) {
    *failure = GetLastError();
    return std::nullopt;
  }
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle theirs(CreateFileW(name.c_str(), toChild ? GENERIC_READ : GENERIC_WRITE, 0, &inherited,
                            OPEN_EXISTING, 0, nullptr));
  // The error code is read before returning, because closing `ours` on the way out could replace
  // it.
  if (!theirs.Valid()) {
    *failure = GetLastError();
    return std::nullopt;
  }
  return PipeEnds{std::move(ours), std::move(theirs)};
}

InheritOnly::InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
  SIZE_T size = 0;
  // This call is expected to fail; it only reports the bytes needed. storage_ must not be resized
  // afterwards, as the list lives inside it.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  storage_.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  if (size == 0 || InitializeProcThreadAttributeList(list, 1, 0, &size) == FALSE) {
    failure_ = GetLastError();
    return;
  }
  // Kept apart from list_: if the update below fails, Get() stays null but the destructor must
  // still delete the initialized list.
  initialized_ = true;
  if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                handles_.size() * sizeof(HANDLE), nullptr, nullptr) == FALSE) {
    failure_ = GetLastError();
    return;
  }
  list_ = list;
}

InheritOnly::~InheritOnly() {
  if (initialized_) {
    DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
  }
}

}  // namespace tolvane::resolver::win32
