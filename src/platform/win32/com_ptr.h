// An owning COM interface pointer.
#pragma once

#include <utility>

namespace tolvane::win32 {

/// Holds one reference to a COM object and releases it when reset or destroyed.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { Reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      Reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }

  T* operator->() const { return p_; }
  [[nodiscard]] T* Get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  /// Releases the reference held and gives the slot for a call that hands out a new one.
  void** Put() {
    Reset();
    return reinterpret_cast<void**>(&p_);
  }

  void Reset() {
    if (p_ != nullptr) {
      std::exchange(p_, nullptr)->Release();
    }
  }

 private:
  T* p_ = nullptr;
};

}  // namespace tolvane::win32
