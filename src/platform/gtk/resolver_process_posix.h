// The bundled resolver as a process of its own: started beside the program when nothing
// answers on its loopback port, left running for other windows and later clicks, and ending
// by itself once idle.
#pragma once

#include <string>

#include "runtime/services.h"

namespace tolvane::gtk {

class NativeResolverProcess final : public BundledResolver {
 public:
  /// The resolver `program` (empty: tolvane-resolver beside this executable).
  explicit NativeResolverProcess(std::string program = {});

  /// Connects to 127.0.0.1:`port`; when that is refused, takes the user's start lock
  /// ($XDG_RUNTIME_DIR/tolvane-resolver-PORT.lock, so that two windows start one resolver),
  /// looks again, and starts `program --listen 127.0.0.1:PORT --exit-after-idle 600` in a
  /// session of its own, its standard streams on /dev/null, then waits until it accepts
  /// connections: at most kStartBoundMs, less when it ends first or `stop` is requested.
  bool EnsureRunning(std::uint16_t port, std::stop_token stop) override;

  /// How long a start may take, the start lock's wait included.
  static constexpr int kStartBoundMs = 10000;
  /// The idle seconds after which the started resolver ends by itself.
  static constexpr int kIdleExitSeconds = 600;

 private:
  std::string program_;
  bool saidMissing_ = false;
};

}  // namespace tolvane::gtk
