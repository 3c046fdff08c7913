// What the resolver's process asks of its system as a service: the listening sockets a service
// manager hands over, how a listening socket is shared, the open files limit, the stopping
// signals and whether a helper program can be run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::resolver {

/// The listening sockets the service manager handed over (systemd's socket activation: from
/// descriptor 3 on, LISTEN_FDS of them, when LISTEN_PID names this process). The variables are
/// taken out of the environment and the sockets kept from children, so that none inherits
/// them or takes them for its own. Empty where there is no such hand-over.
std::vector<int> HandedListeners();

/// The address family (AF_INET or AF_INET6) of `fd` when it is a listening TCP socket; nothing,
/// and why in `why`, when it is not.
std::optional<int> HandedListenerFamily(int fd, std::string* why);

/// Readies a socket that is about to be bound for listening (`socket` its native handle): a
/// restarted service must bind again at once while old connections linger, and no other
/// program may bind the same address beside it.
void PrepareListener(std::uintptr_t socket);

/// Raises the open files limit to what `connections` need; what stands in the way, for the
/// log, or nothing when the limit is enough or the system has none for sockets.
std::optional<std::string> RaiseOpenFilesLimit(std::size_t connections);

/// Keeps the calling thread and the threads it starts from taking SIGTERM and SIGINT, which
/// then only a thread that waits for them takes. Nothing where signals are no threads' matter.
void BlockStopSignals();

/// The stopping signals the service waits for (SIGTERM, SIGINT, and Ctrl+Break where it exists).
std::vector<int> StopSignals();

/// A signal's name as the operator knows it ("SIGTERM").
std::string SignalName(int signal);

/// The most bytes that one write to stderr keeps whole when stderr is a pipe shared with other
/// writers (POSIX's PIPE_BUF).
inline constexpr std::size_t kWholeStderrWrite = 4096;

/// Writes up to `size` bytes of `bytes` to the process's stderr in one system call (retried when
/// a signal cuts it short): the bytes written, or 0 when stderr is closed, full or gone.
std::size_t WriteStderr(const char* bytes, std::size_t size);

/// True when `program` can be run by this process; else false and why in `why`.
bool CanRun(const std::string& program, std::string* why);

}  // namespace tolvane::resolver
