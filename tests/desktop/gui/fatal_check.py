#!/usr/bin/python3
"""The fatal error box: a modal window without owner titled "错误" under openbox; its OK
button (Return) ends the process with exit status 255.

Usage: fatal_check.py FATAL_BOX_MAIN
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import tolvane_harness as h  # noqa: E402


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=20).stdout


def fatal_box():
    procs = []
    box = None
    try:
        xvfb, display = h.start_xvfb()
        procs.append(xvfb)
        os.environ["DISPLAY"] = display
        os.environ["NO_AT_BRIDGE"] = "1"
        procs.append(subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, preexec_fn=h.die_with_parent))
        h.wait_for(lambda: "WINDOW" in run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]), 10,
                   "openbox")
        box = subprocess.Popen([sys.argv[1]], preexec_fn=h.die_with_parent)

        def find():
            out = run(["xdotool", "search", "--onlyvisible", "--name", "^错误$"]).split()
            return out[0] if out else None
        window = h.wait_for(find, 20, "the error box")
        props = run(["xprop", "-id", window, "_NET_WM_STATE", "WM_TRANSIENT_FOR"])
        h.check("_NET_WM_STATE_MODAL" in props, "not modal: " + props)
        h.check("WM_TRANSIENT_FOR:  not found" in props or
                "WM_TRANSIENT_FOR(WINDOW)" not in props, "has an owner: " + props)
        h.check(box.poll() is None, "ended before OK")
        run(["xdotool", "windowactivate", "--sync", window])
        h.wait_for(lambda: run(["xdotool", "getactivewindow"]).strip() == window, 5,
                   "the error box to be active")
        run(["xdotool", "key", "Return"])
        code = box.wait(timeout=10)
        h.check(code == 255, "exit status %d" % code)
    finally:
        if box is not None and box.poll() is None:
            box.kill()
            box.wait()
        h.stop(procs)


if __name__ == "__main__":
    sys.exit(h.run_case("fatal", fatal_box))
