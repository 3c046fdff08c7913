#!/usr/bin/env python3
"""What the system refuses tolvane-resolver as it starts, through the real binary on loopback:
each case's log line names the thing and the system's reason, and the exit status is the one
the failure has (3 for what it cannot listen on; 0 after the idle time for what it serves
without: a Redis it cannot reach, a browser it cannot run).

Usage: start_errors.py RESOLVER"""
import os
import re
import socket
import subprocess
import sys
import tempfile


def handed_file(resolver, work):
    # systemd's hand-over of descriptor 3, here a plain file in place of a socket.
    path = os.path.join(work, "not-a-socket")
    open(path, "w").close()
    command = ["/bin/sh", "-c", 'exec 3<"$1"; shift; LISTEN_FDS=1 LISTEN_PID=$$ exec "$0" "$@"',
               resolver, path, "--render", "never"]
    return command, 3, (r"cannot listen on the sockets handed over by systemd: descriptor 3 is "
                        r"no socket: Socket operation on non-socket$")


def redis_refused(resolver, work):
    # A port bound and not listened on: every connection to it is refused, and no other
    # program can take it while the case runs.
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    port = held.getsockname()[1]
    redis_refused.held = held
    address = "redis://127.0.0.1:%d/0" % port
    command = [resolver, "--listen", "127.0.0.1:0", "--render", "never", "--redis", address,
               "--exit-after-idle", "1"]
    return command, 0, (re.escape("redis " + address + " unavailable (Connection refused); "
                                  "going on with local state") + "$")


def browser_missing(resolver, work):
    missing = os.path.join(work, "no-such-chromium")
    command = [resolver, "--listen", "127.0.0.1:0", "--chromium", missing,
               "--exit-after-idle", "1"]
    return command, 0, (re.escape(missing) +
                        r" cannot be run \(No such file or directory\): pages are not rendered$")


def browser_not_executable(resolver, work):
    plain = os.path.join(work, "chromium")
    with open(plain, "w") as out:
        out.write("#!/bin/sh\n")
    os.chmod(plain, 0o644)
    command = [resolver, "--listen", "127.0.0.1:0", "--chromium", plain, "--render", "always",
               "--exit-after-idle", "1"]
    return command, 0, (re.escape(plain) +
                        r" cannot be run \(Permission denied\): pages are not rendered$")


CASES = [handed_file, redis_refused, browser_missing, browser_not_executable]


def main():
    resolver = sys.argv[1]
    failures = []
    for case in CASES:
        with tempfile.TemporaryDirectory() as work:
            command, want, line = case(resolver, work)
            try:
                # The bound is for a hang only: each case ends in about a second.
                done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                      text=True, timeout=60)
            except subprocess.TimeoutExpired:
                failures.append("%s: did not end" % case.__name__)
                continue
            said = done.stderr.splitlines()
            pattern = re.compile(r"^[0-9T:Z-]+ tolvane-resolver: " + line)
            if done.returncode != want:
                failures.append("%s: exit %d, wanted %d; stderr: %s" %
                                (case.__name__, done.returncode, want, done.stderr))
            elif not any(pattern.match(text) for text in said):
                failures.append("%s: no line %r in: %s" % (case.__name__, line, done.stderr))
            else:
                print("%s: %s" % (case.__name__, next(t for t in said if pattern.match(t))))
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
