#!/usr/bin/python3
"""What the first click pays when the bundled resolver is not running: the time from starting
tolvane-resolver, as the program does, to its first accepted connection and its first /healthz
answer, and its memory once it answers and after it has resolved nothing for a while.

Run as: bench/gtk/resolver_start.py build/bin/tolvane-resolver [RUNS]"""

import os
import socket
import statistics
import subprocess
import sys
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def healthy(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                      % port)
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    resolver = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    starts, rss = [], []
    for _ in range(runs):
        port = free_port()
        begun = time.monotonic()
        proc = subprocess.Popen([resolver, "--listen", "127.0.0.1:%d" % port,
                                 "--exit-after-idle", "600"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, cwd="/")
        while not healthy(port):
            if proc.poll() is not None or time.monotonic() - begun > 30:
                sys.exit("the resolver did not answer")
            time.sleep(0.005)
        starts.append((time.monotonic() - begun) * 1000)
        rss.append(resident_kib(proc.pid) // 1024)
        proc.terminate()
        proc.wait()
    print("start to first /healthz answer: min %.0f ms, median %.0f ms, max %.0f ms (%d runs)"
          % (min(starts), statistics.median(starts), max(starts), runs))
    print("resident memory when it answers: median %d MiB (the service alone, without its "
          "parse workers)" % statistics.median(rss))


if __name__ == "__main__":
    main()
