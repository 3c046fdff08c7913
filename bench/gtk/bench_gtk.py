#!/usr/bin/python3
"""Figures of the Linux program, printed, never asserted:

- exec -> window mapped, for tolvane and for a bare GTK 3 window with the same widgets and no
  WebKit (built here from bare_window.cpp);
- PSS of tolvane and all its descendant processes before the first click, during the wait and
  after the command has ended;
- CPU time tolvane's own process uses during one 10 s wait.

Usage: bench_gtk.py TOLVANE TOLVANE_CIPHER [RUNS]
Runs on an Xvfb display of its own under openbox, against a loopback resolver.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import tolvane_harness as h  # noqa: E402  (the display and the loopback resolver)


def start_display():
    xvfb, display = h.start_xvfb()
    os.environ["DISPLAY"] = display
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          preexec_fn=h.die_with_parent)
    h.wait_for(lambda: "WINDOW" in subprocess.run(
        ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True,
        text=True).stdout, 10, "openbox")
    return [wm, xvfb]


def exec_to_mapped(argv, env, title):
    """Seconds from exec to the window manager listing a window named `title`."""
    spy = subprocess.Popen(["xprop", "-root", "-spy", "_NET_CLIENT_LIST"],
                           stdout=subprocess.PIPE, text=True)
    spy.stdout.readline()  # the list as it stands
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    mapped = None
    while mapped is None:
        line = spy.stdout.readline()
        now = time.monotonic()
        for wid in line.split("#")[-1].replace(",", " ").split():
            name = subprocess.run(["xprop", "-id", wid, "WM_NAME"], capture_output=True,
                                  text=True).stdout
            if '"%s"' % title in name:
                mapped = now - start
    spy.kill()
    spy.wait()
    return mapped, proc


def stop(proc):
    proc.terminate()
    proc.wait()


def descendants(pid):
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid=,comm="], capture_output=True,
                         text=True).stdout
    children = {}
    names = {}
    for line in out.splitlines():
        p, pp, name = line.split(None, 2)
        children.setdefault(int(pp), []).append(int(p))
        names[int(p)] = name
    result, todo = [], [pid]
    while todo:
        p = todo.pop()
        result.append(p)
        todo.extend(children.get(p, []))
    return [(p, names.get(p, "?")) for p in result]


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_pss(pid):
    parts = [(name, pss_kib(p)) for p, name in descendants(pid)]
    return sum(k for _, k in parts), parts


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def mib(kib):
    return "%.1f MB" % (kib / 1024)


def main():
    tolvane, cipher_tool = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    procs = start_display()
    server, recorder = h.start_resolver(lambda param: h.resolver_page("https://cdn.invalid/v/" + param + ".mp4"))
    tmp = tempfile.mkdtemp(prefix="tolvane-bench-")
    try:
        bare = os.path.join(tmp, "bare_window")
        subprocess.run("c++ -O2 -o %s %s $(pkg-config --cflags --libs gtk+-3.0)" %
                       (bare, os.path.join(HERE, "bare_window.cpp")), shell=True, check=True)
        key = "BenchKey"
        cipher = subprocess.run([cipher_tool, "encipher", "--key", key,
                                 "http://127.0.0.1:%d%s" % (server.server_address[1],
                                                            h.RESOLVE_PATH)],
                                check=True, capture_output=True, text=True).stdout.strip()
        env = dict(os.environ, TOLVANE_RESOLVER_CIPHER=cipher, TOLVANE_RESOLVER_KEY=key,
                   NO_AT_BRIDGE="1", XDG_CONFIG_HOME=tmp)

        times = {"tolvane": [], "bare GTK window": []}
        for run in range(runs):
            order = [("tolvane", [tolvane], "Tolvane"), ("bare GTK window", [bare], "Bare")]
            if run % 2:
                order.reverse()  # neither always starts on the other's warm caches
            for label, argv, title in order:
                seconds, proc = exec_to_mapped(argv, env, title)
                times[label].append(seconds)
                stop(proc)
        print("exec -> mapped (median and fastest of %d):" % runs)
        for label, values in times.items():
            print("  %-16s %6.1f ms  %6.1f ms" % (label, statistics.median(values) * 1000,
                                                 min(values) * 1000))
        ratio = statistics.median(times["tolvane"]) / statistics.median(times["bare GTK window"])
        print("  ratio            %6.2f" % ratio)

        _, app = exec_to_mapped([tolvane], env, "Tolvane")
        time.sleep(1.5)
        before, _ = tree_pss(app.pid)
        wid = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tolvane$"],
                             capture_output=True, text=True).stdout.split()[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", wid])
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        x = int(info.split("Absolute upper-left X:")[1].split()[0])
        y = int(info.split("Absolute upper-left Y:")[1].split()[0])
        subprocess.run(["xdotool", "mousemove", "--sync", str(x + 108), str(y + 76)])
        subprocess.run(["xdotool", "click", "1"])
        clicked = time.monotonic()
        cpu_click = cpu_seconds(app.pid)
        # The address write (opening the engine, creating the view) comes before the wait.
        time.sleep(0.5)
        cpu_start = cpu_seconds(app.pid)
        time.sleep(4.5)
        during, during_parts = tree_pss(app.pid)
        time.sleep(max(0.0, clicked + 9.7 - time.monotonic()))
        cpu_end = cpu_seconds(app.pid)
        cpu_wait = cpu_end - cpu_start
        time.sleep(max(0.0, clicked + 14 - time.monotonic()))
        after, after_parts = tree_pss(app.pid)
        print("PSS of tolvane and its descendants:")
        print("  before the first click  %s" % mib(before))
        print("  during the wait         %s  (%s)" % (mib(during), ", ".join(
            "%s %s" % (n, mib(k)) for n, k in during_parts)))
        print("  after the command       %s  (%s)" % (mib(after), ", ".join(
            "%s %s" % (n, mib(k)) for n, k in after_parts)))
        print("CPU time of tolvane's own process:")
        print("  click + 0.5 s .. + 9.7 s (the wait)   %.3f s" % cpu_wait)
        print("  click .. + 9.7 s (with the engine's start) %.3f s" % (cpu_end - cpu_click))
        subprocess.run(["xdotool", "key", "Escape"])
        app.wait(timeout=10)
    finally:
        server.shutdown()
        for p in procs:
            p.terminate()
            p.wait()
        subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    main()
