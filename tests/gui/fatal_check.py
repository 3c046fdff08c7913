#!/usr/bin/python3
"""The fatal error box: a modal window without owner titled "错误" under openbox; its OK
button (Return) ends the process with exit status 255.

Usage: fatal_check.py FATAL_BOX_MAIN
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gui_test  # noqa: E402


def main():
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                             "1280x1024x24", "-nolisten", "tcp"], pass_fds=(write_fd,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=gui_test.die_with_parent)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        os.environ["DISPLAY"] = ":" + f.readline().strip()
    os.environ["NO_AT_BRIDGE"] = "1"
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          preexec_fn=gui_test.die_with_parent)
    box = None
    try:
        gui_test.wait_for(lambda: "WINDOW" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True,
            text=True).stdout, 10, "openbox")
        box = subprocess.Popen([sys.argv[1]])

        def find():
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^错误$"],
                                 capture_output=True, text=True).stdout.split()
            return out[0] if out else None
        window = gui_test.wait_for(find, 20, "the error box")
        props = subprocess.run(["xprop", "-id", window, "_NET_WM_STATE", "WM_TRANSIENT_FOR"],
                               capture_output=True, text=True).stdout
        gui_test.check("_NET_WM_STATE_MODAL" in props, "not modal: " + props)
        gui_test.check("WM_TRANSIENT_FOR:  not found" in props or
                       "WM_TRANSIENT_FOR(WINDOW)" not in props, "has an owner: " + props)
        gui_test.check(box.poll() is None, "ended before OK")
        subprocess.run(["xdotool", "windowactivate", "--sync", window])
        time.sleep(0.2)
        subprocess.run(["xdotool", "key", "Return"])
        code = box.wait(timeout=10)
        gui_test.check(code == 255, "exit status %d" % code)
    except gui_test.Fail as failure:
        print("FAIL", failure)
        return 1
    finally:
        if box is not None and box.poll() is None:
            box.kill()
        wm.terminate()
        xvfb.terminate()
    print("PASS fatal")
    return 0


if __name__ == "__main__":
    sys.exit(main())
