// What the Windows backends that start a child process share: an owning handle, UTF-8 to the
// wide strings the W functions take, a one-way named pipe with an overlapped end for us and a
// plain inheritable end for the child, and the attribute list that limits what a child
// inherits to the handles named. Windows only, for the *_win32.cpp backends.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::resolver::win32 {

/// Owns one kernel handle and closes it; INVALID_HANDLE_VALUE is taken as none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset(std::exchange(other.handle_, nullptr));
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  [[nodiscard]] HANDLE Get() const { return handle_; }
  [[nodiscard]] bool Valid() const { return handle_ != nullptr; }
  /// Closes the handle held, if any, and holds `handle` instead.
  void Reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr) {
      CloseHandle(handle_);
    }
    handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

/// `text` as UTF-16; empty when `text` is empty or not UTF-8.
std::wstring WideFromUtf8(std::string_view text);

/// `wide` as UTF-8 (an unpaired surrogate becomes U+FFFD).
std::string Utf8FromWide(std::wstring_view wide);

/// The system's own words for an error code, without the trailing full stop and line end.
std::string SystemMessage(DWORD code);

/// The two ends of a one-way pipe to or from a child.
struct PipeEnds {
  Handle ours;    ///< overlapped, not inherited: reads and writes can be given a deadline
  Handle theirs;  ///< blocking and inheritable, for the child's descriptor or standard handle
};

/// A pipe of a name no other process can guess ahead of us (`prefix`, our pid and random
/// bytes; FILE_FLAG_FIRST_PIPE_INSTANCE refuses a name that exists, so none can take our end
/// first), refusing remote clients. `toChild` says which way the bytes go. On failure, nullopt
/// and GetLastError()'s code in `*failure`.
std::optional<PipeEnds> MakeChildPipe(std::wstring_view prefix, bool toChild, DWORD* failure);

/// PROC_THREAD_ATTRIBUTE_LIST with the one attribute PROC_THREAD_ATTRIBUTE_HANDLE_LIST: a child
/// started with it (and bInheritHandles) inherits the handles named and no other inheritable
/// handle of ours. It keeps the handles' list, which the attribute points into, for its life.
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles);
  ~InheritOnly();
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;

  /// The list for STARTUPINFOEXW::lpAttributeList; nullptr when it could not be made (the
  /// code is then in Failure()).
  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return list_; }
  [[nodiscard]] DWORD Failure() const { return failure_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool initialized_ = false;
  DWORD failure_ = 0;
};

}  // namespace tolvane::resolver::win32
