// The bundled resolver as a process of its own: started beside the program when nothing
// answers on its loopback port, left running for other windows and later clicks, and ending
// by itself once idle.
#pragma once

#include <string>

#include "runtime/services.h"

namespace tolvane::win32 {

class NativeResolverProcess final : public BundledResolver {
 public:
  /// The resolver `program` (empty: tolvane-resolver.exe beside this exe). Starts Winsock for
  /// the object's life.
  explicit NativeResolverProcess(std::wstring program = {});
  ~NativeResolverProcess() override;
  NativeResolverProcess(const NativeResolverProcess&) = delete;
  NativeResolverProcess& operator=(const NativeResolverProcess&) = delete;

  /// Connects to 127.0.0.1:`port`; when that is refused, takes the session's start mutex
  /// (Local\tolvane-resolver-PORT, so that two windows start one resolver), looks again, and
  /// starts `program --listen 127.0.0.1:PORT --exit-after-idle 600` detached, without a console
  /// window, inheriting no handle, its standard handles on NUL and its own folder as working
  /// directory, then waits until it accepts connections: at most kStartBoundMs, less when it
  /// ends first or `stop` is requested.
  bool EnsureRunning(std::uint16_t port, std::stop_token stop) override;

  /// How long a start may take, the start mutex's wait included.
  static constexpr int kStartBoundMs = 10000;
  /// The idle seconds after which the started resolver ends by itself.
  static constexpr int kIdleExitSeconds = 600;

 private:
  std::wstring program_;
  bool winsock_;
  bool saidMissing_ = false;
};

/// `argument` as CommandLineToArgvW and the C runtime read it back: quoted when it is empty or
/// holds white space or a quote, with the backslashes before a quote (or the closing one)
/// doubled and the quotes escaped.
std::wstring QuotedArgument(const std::wstring& argument);

}  // namespace tolvane::win32
