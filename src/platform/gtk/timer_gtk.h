// 时钟 on GTK 3: its ticks on a GLib timeout.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>

#include "gobject_ref.h"
#include "ui/controls.h"

namespace tolvane::gtk {

/// 时钟's ticks on a GLib timeout. GLib reschedules a timeout from the moment its callback
/// returns, so ticks missed while the UI thread was busy never pile up.
class NativeTimer final : public TimerSource {
 public:
  explicit NativeTimer(std::function<void()> onTick) : onTick_(std::move(onTick)) {}
  void Start(std::int32_t periodMs) override;
  void Stop() override;

 private:
  static gboolean OnTimeout(gpointer self);
  std::function<void()> onTick_;
  SourceRef source_;
};

}  // namespace tolvane::gtk
