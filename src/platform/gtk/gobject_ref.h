// RAII for GObject references and GLib sources.
#pragma once

#include <glib-object.h>

#include <utility>

namespace tolvane::gtk {

/// Holds one reference to a GObject (a widget stays valid memory after its window is gone). A
/// new widget's floating reference becomes this one, so the widget dies with its last owner.
template <typename T>
class ObjectRef {
 public:
  ObjectRef() = default;
  /// Takes a reference of its own to `object`, sinking a floating one.
  explicit ObjectRef(T* object) : object_(object) {
    if (object_ != nullptr) {
      g_object_ref_sink(object_);
    }
  }
  ~ObjectRef() { Reset(); }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ObjectRef(ObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ObjectRef& operator=(ObjectRef&& other) noexcept {
    if (this != &other) {
      Reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }

  [[nodiscard]] T* get() const { return object_; }
  void Reset() {
    if (object_ != nullptr) {
      g_object_unref(std::exchange(object_, nullptr));
    }
  }

 private:
  T* object_ = nullptr;
};

/// An attached GSource, destroyed (never dispatched again) and released with its owner.
class SourceRef {
 public:
  SourceRef() = default;
  explicit SourceRef(GSource* source) : source_(source) {}
  ~SourceRef() { Reset(); }
  SourceRef(const SourceRef&) = delete;
  SourceRef& operator=(const SourceRef&) = delete;

  [[nodiscard]] GSource* get() const { return source_; }
  /// Destroys the source held, and holds `next` (already attached, its reference taken over).
  void Reset(GSource* next = nullptr) {
    if (source_ != nullptr) {
      GSource* source = std::exchange(source_, nullptr);
      g_source_destroy(source);
      g_source_unref(source);
    }
    source_ = next;
  }

 private:
  GSource* source_ = nullptr;
};

}  // namespace tolvane::gtk
