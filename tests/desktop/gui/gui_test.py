#!/usr/bin/python3
"""Tolvane in a real window: Xvfb, openbox, real input (xdotool), the real clipboard (xclip),
the controls read through AT-SPI, and a loopback resolver that records every request.

Run as: /usr/bin/python3 gui_test.py --tolvane BIN --cipher BIN CASE
Each case starts its own session bus (and with it its own accessibility bus, in a runtime
directory of its own), display, window manager and program, so cases can run side by side.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from tolvane_harness import (  # noqa: E402
    CONTROLS, HANG, LABEL_DONE, LABEL_PENDING, LABEL_START, OUTCOME, PROGRAM_UA, RESOLVE_PATH,
    Fail, check, closed_port, countdown, die_with_parent, holds_for, lighten, resolver_page,
    run_case, start_resolver, start_xvfb, stop, wait_for)

# The fixture resolver's port, once it listens: the addresses it frames point back at it, so
# that a hidden browser that plays them is seen asking.
RESOLVER_PORT = [0]


def video_address(url_param):
    """The address the fixture resolver frames for a request's raw url parameter."""
    return "http://127.0.0.1:%d/media/%s.mp4" % (RESOLVER_PORT[0], url_param)


# Everything a page can do to make a browser ask the user something; the hidden browser must
# answer all of it quietly.
# A script that reaches its last line reports the answers it got.
NOISY_SCRIPT = (b"<script>alert('a'); var c = confirm('b'); var p = prompt('c', 'd');"
                b"if (navigator.geolocation) navigator.geolocation.getCurrentPosition(function(){});"
                b"if (window.Notification) Notification.requestPermission();"
                b"window.print();"
                b"new Image().src = '/after-dialogs?c=' + c + '&p=' + p;</script>\r\n")
AFTER_DIALOGS = "GET /after-dialogs?c=false&p=null HTTP/1.1"


def framing(address_bytes):
    """A resolver page whose markers frame `address_bytes` as they stand."""
    return resolver_page("", before=NOISY_SCRIPT).replace(
        b"<source src=\"\" type=", b"<source src=\"" + address_bytes + b"\" type=", 1)


# Inputs the fixture resolver fails on, each as a real resolver would, and the label's text
# for it once the countdown is over.
FAILURES = {
    "s422": ((422, b"<html><body>No media found</body></html>"), "no_video"),
    "nomarkers": ((200, b"<html><body><video src=v.mp4></video></body></html>"), "no_video"),
    "s400": ((400, b"<html>Bad request</html>"), "refused"),
    "s403": ((403, b"<html>Address refused</html>"), "refused"),
    "s414": ((414, b"<html>Request too long</html>"), "refused"),
    "s429": ((429, b"<html>Too many requests</html>"), "rate_limited"),
    "s502": ((502, b"<html>Page could not be fetched</html>"), "resolver_failed"),
    "s503": ((503, b"<html>Busy</html>"), "resolver_failed"),
    "s504": ((504, b"<html>Time-out</html>"), "resolver_failed"),
    # Addresses that would hand a terminal a command, hide their end, or run a script.
    "unsafe-newline": (framing(b"http://127.0.0.1/v.mp4\ntouch /tmp/pwned"), "unsafe_address"),
    "unsafe-rlo": (framing(b"http://127.0.0.1/" + "\u202e4pm.exe".encode("gb18030")),
                   "unsafe_address"),
    "unsafe-script": (framing(b"javascript:alert(document.cookie)"), "unsafe_address"),
    "unsafe-escape": (framing(b"http://127.0.0.1/\x1b]0;pwned\x07v.mp4"), "unsafe_address"),
}


def fixture_page(url_param):
    if url_param == "hang":
        return HANG
    if url_param in FAILURES:
        return FAILURES[url_param][0]
    return resolver_page(video_address(url_param), before=NOISY_SCRIPT)


# ---- the display, the window manager and the program ----

class Session:
    def __init__(self, args, resolver_port, window_manager=True):
        """`resolver_port` None: the program's built-in settings."""
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="tolvane-gui-")
        self.procs = []
        xvfb, self.display = start_xvfb()
        self.procs.append(xvfb)
        # A home of the case's own: whatever the program or its browser writes there is seen.
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.env = dict(os.environ, DISPLAY=self.display, HOME=self.home,
                        XDG_CONFIG_HOME=self.tmp, XDG_CACHE_HOME=self.tmp,
                        XDG_DATA_HOME=self.tmp, LANG="C.UTF-8")
        self.env.pop("NO_AT_BRIDGE", None)
        os.environ["DISPLAY"] = self.display
        self.window_manager = window_manager
        if window_manager:
            self.procs.append(subprocess.Popen(["openbox"], env=self.env,
                                               stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL,
                                               preexec_fn=die_with_parent))
            wait_for(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.run(
                ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]), 10, "openbox")
        app_env = dict(self.env)
        if resolver_port is not None:
            key = "GuiTest1"
            cipher = subprocess.run(
                [args.cipher, "encipher", "--key", key,
                 "http://127.0.0.1:%d%s" % (resolver_port, RESOLVE_PATH)],
                check=True, capture_output=True, text=True).stdout.strip()
            app_env.update(TOLVANE_RESOLVER_CIPHER=cipher, TOLVANE_RESOLVER_KEY=key)
        # Without a port the program runs on its built-in settings: the bundled resolver.
        self.app = subprocess.Popen([args.tolvane], env=app_env, stdout=subprocess.DEVNULL,
                                    stderr=open(os.path.join(self.tmp, "stderr"), "w"),
                                    preexec_fn=die_with_parent)
        self.window = wait_for(self.find_window, 20, "the Tolvane window")
        # Without a window manager nothing activates windows; keys need the input focus set.
        self.run(["xdotool", "windowactivate" if window_manager else "windowfocus", "--sync",
                  self.window])
        self.accessible = None

    def run(self, argv, **kw):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True,
                              timeout=20, **kw).stdout

    def find_window(self):
        out = self.run(["xdotool", "search", "--onlyvisible", "--name", "^Tolvane$"]).split()
        return out[0] if out else None

    def key(self, *keys):
        self.run(["xdotool", "key", "--clearmodifiers"] + list(keys))

    def type(self, text):
        self.run(["xdotool", "type", "--delay", "30", text])

    def type_into(self, name, text, attempts=2):
        """Types `text` into the focused, empty control `name` and waits until it reads so.

        xdotool types a character the keymap lacks by binding a spare keycode to it for the
        key's press and restoring the map after; under load the client can read the key only
        after the restore and drop the character. That drop alone (every ASCII character there,
        in order, only others missing) is typed again after clearing the field; any other text
        fails at once, with what the field held."""
        def dropped_only_unmapped(seen):
            rest = iter(text)
            return (all(ch in rest for ch in seen) and
                    [c for c in seen if ord(c) < 128] == [c for c in text if ord(c) < 128])

        seen = ""
        for attempt in range(attempts):
            if attempt:
                self.key("ctrl+a", "BackSpace")
                wait_for(lambda: self.text_of(name) == "", 30, name + " cleared")
            self.type(text)
            try:
                wait_for(lambda: self.text_of(name) == text, 30, "typed text in " + name)
                return
            except Fail:
                seen = self.text_of(name)
                if not dropped_only_unmapped(seen):
                    raise Fail("typed %r into %s, which reads %r" % (text, name, seen))
        raise Fail("typed %r into %s %d times, which reads %r" % (text, name, attempts, seen))

    def client_geometry(self):
        info = self.run(["xwininfo", "-id", self.window])
        values = {}
        for line in info.splitlines():
            line = line.strip()
            for name in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
                if line.startswith(name + ":"):
                    values[name] = int(line.split(":")[1])
        return (values["Absolute upper-left X"], values["Absolute upper-left Y"],
                values["Width"], values["Height"])

    def frame_extents(self):
        if not self.window_manager:
            return [0, 0, 0, 0]
        out = self.run(["xprop", "-id", self.window, "_NET_FRAME_EXTENTS"])
        check("=" in out, "no _NET_FRAME_EXTENTS: " + out)
        return [int(v) for v in out.split("=")[1].split(",")]

    def click_control(self, control_left, control_top, width, height, repeat=1):
        x, y, _, _ = self.client_geometry()
        self.run(["xdotool", "mousemove", "--sync", str(x + control_left + width // 2),
                  str(y + control_top + height // 2)])
        self.run(["xdotool", "click", "--repeat", str(repeat), "--delay", "80", "1"])

    def click_button(self, repeat=1):
        self.click_control(*CONTROLS["超级按钮1"], repeat)

    def click_input(self):
        self.click_control(*CONTROLS["编辑框1"])

    def clipboard(self, selection="clipboard"):
        result = subprocess.run(["xclip", "-o", "-selection", selection], env=self.env,
                                capture_output=True, timeout=10)
        return result.returncode, result.stdout.decode("utf-8", "replace")

    def set_clipboard(self, text):
        # xclip serves the text until another owner takes the clipboard, however often it is
        # read.
        holder = subprocess.Popen(["xclip", "-i", "-selection", "clipboard"],
                                  env=self.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  preexec_fn=die_with_parent)
        holder.communicate(text.encode(), timeout=10)
        self.procs.append(holder)

    def region_digest(self, x, y, w, h):
        """A digest of what the screen shows in a rectangle."""
        import hashlib
        import gi
        gi.require_version("Gdk", "3.0")
        from gi.repository import Gdk
        root = Gdk.get_default_root_window()
        return hashlib.sha1(Gdk.pixbuf_get_from_window(root, x, y, w, h).get_pixels()).hexdigest()

    def screenshot(self, name):
        """With TOLVANE_SHOTS set, the window as the user sees it, frame and all, saved there as
        NAME.png."""
        folder = os.environ.get("TOLVANE_SHOTS")
        if not folder:
            return
        import gi
        gi.require_version("Gdk", "3.0")
        from gi.repository import Gdk
        x, y, _, _ = self.client_geometry()
        left, _, top, _ = self.frame_extents()
        os.makedirs(folder, exist_ok=True)
        Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x - left, y - top,
                                   225, 218).savev(os.path.join(folder, name + ".png"), "png",
                                                   [], [])

    def pixel(self, x, y):
        """The colour on the screen at x, y, as (r, g, b)."""
        import gi
        gi.require_version("Gdk", "3.0")
        from gi.repository import Gdk
        root = Gdk.get_default_root_window()
        data = Gdk.pixbuf_get_from_window(root, x, y, 1, 1).get_pixels()
        return tuple(data[:3])

    # -- AT-SPI --

    def control(self, name):
        import pyatspi

        def find():
            if self.accessible is None:
                desktop = pyatspi.Registry.getDesktop(0)
                for i in range(desktop.childCount):
                    app = desktop.getChildAtIndex(i)
                    if app is not None and app.name == "tolvane":
                        self.accessible = app
            if self.accessible is None:
                return None
            return pyatspi.findDescendant(self.accessible, lambda a: a.name == name)
        return wait_for(find, 20, "the accessible control " + name)

    def text_of(self, name):
        text = self.control(name).queryText()
        return text.getText(0, -1)

    def caption_of(self, name):
        return self.control(name).description

    def focused(self, name):
        import pyatspi
        return self.control(name).getState().contains(pyatspi.STATE_FOCUSED)

    def web_processes(self):
        out = subprocess.run(["ps", "-e", "-o", "ppid=,comm="], capture_output=True,
                             text=True).stdout
        return [l for l in out.splitlines()
                if l.split()[0] == str(self.app.pid) and "WebKitWebProces" in l]

    def web_process_ids(self):
        out = subprocess.run(["ps", "-e", "-o", "pid=,ppid=,comm="], capture_output=True,
                             text=True).stdout
        return [int(l.split()[0]) for l in out.splitlines()
                if l.split()[1] == str(self.app.pid) and "WebKitWebProces" in l]

    def wait_exit(self, timeout):
        try:
            return self.app.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Fail("tolvane did not exit within %s s" % timeout)

    def close(self):
        if self.app.poll() is None:
            self.app.kill()
            self.app.wait()
        stop(self.procs)
        try:
            with open(os.path.join(self.tmp, "stderr")) as f:
                err = f.read()
            if err.strip():
                sys.stderr.write("tolvane stderr:\n" + err)
        finally:
            shutil.rmtree(self.tmp, ignore_errors=True)


def watch_label(session, until, timeout, pictures=None):
    """Every caption 透明标签1 shows, in order, until `until` appears. With `pictures` (a
    dict), also what the screen shows in the label's rectangle a little after each change."""
    seen = []
    end = time.monotonic() + timeout
    if pictures is not None:
        x, y, _, _ = session.client_geometry()
        left, top, width, height = CONTROLS["透明标签1"]

        def picture():
            return session.region_digest(x + left, y + top, width, height)
    while time.monotonic() < end:
        caption = session.caption_of("透明标签1")
        if not seen or seen[-1] != caption:
            seen.append(caption)
            if pictures is not None:
                # The caption write repaints before it returns; a new caption that shows the
                # picture of the one before it is a missed repaint.
                last = pictures[seen[-2]] if len(seen) > 1 else None
                pictures[caption] = wait_for(lambda: (lambda d: d if d != last else None)(
                    picture()), 2, "the label's rectangle to show " + caption)
        if caption == until:
            return seen
        time.sleep(0.05)
    raise Fail("label never showed %r; saw %r" % (until, seen))


# ---- the cases ----

def check_placement(session):
    """Outer size 225 x 218 with the frame, centred on the whole display; the client area."""
    x, y, w, h = session.client_geometry()
    left, right, top, bottom = session.frame_extents()
    check((w + left + right, h + top + bottom) == (225, 218),
          "outer size %dx%d" % (w + left + right, h + top + bottom))
    screen = session.run(["xdpyinfo"])
    dims = [l for l in screen.splitlines() if "dimensions:" in l][0].split()[1]
    sw, sh = (int(v) for v in dims.split("x"))
    check((x - left, y - top) == ((sw - 225) // 2, (sh - 218) // 2),
          "frame at %d,%d on %dx%d" % (x - left, y - top, sw, sh))
    return x, y, w, h


def case_start(session, recorder):
    """Start state, looks, focus and keys: no resolve is run."""
    title = session.run(["xdotool", "getwindowname", session.window]).strip()
    check(title == "Tolvane", "title %r" % title)
    x, y, w, h = check_placement(session)

    hints = session.run(["xprop", "-id", session.window, "WM_NORMAL_HINTS"])
    check("minimum size: %d by %d" % (w, h) in hints and
          "maximum size: %d by %d" % (w, h) in hints, "resizable: " + hints)
    actions = session.run(["xprop", "-id", session.window, "_NET_WM_ALLOWED_ACTIONS"])
    check("MAXIMIZE" not in actions and "RESIZE" not in actions, "actions: " + actions)

    check(session.text_of("编辑框1") == "", "编辑框1 not empty")
    check(session.text_of("编辑框2") == "", "编辑框2 not empty")
    check(session.caption_of("透明标签1") == LABEL_START, "label %r" %
          session.caption_of("透明标签1"))
    check(session.caption_of("超级按钮1") == "获取地址", "button caption")
    import pyatspi
    for hidden in ("编辑框3", "超文本浏览框1"):
        control = session.control(hidden)
        showing = control.getState().contains(pyatspi.STATE_SHOWING)
        ex = control.queryComponent().getExtents(0)  # screen coordinates
        check(not showing or ex.x >= x + w,
              "%s visible at x=%d (client ends at %d)" % (hidden, ex.x, x + w))

    # Maximising does nothing: openbox maximises on a double click of the title bar.
    session.run(["xdotool", "mousemove", "--sync", str(x + 60), str(y - 8)])
    session.run(["xdotool", "click", "--repeat", "2", "--delay", "60", "1"])
    holds_for(lambda: session.client_geometry() == (x, y, w, h), 1.0,
              "the window changed its size or place")
    session.run(["xdotool", "windowactivate", "--sync", session.window])

    # The button's looks: flat on the face colour, lightened with a raised edge under the
    # mouse, a sunken edge while pressed; a press released elsewhere is no click.
    bx, by = x + 68, y + 56
    face_at, left_edge, top_edge = (bx + 6, by + 20), (bx, by + 20), (bx + 40, by)
    background = session.pixel(x + 4, y + 100)
    session.run(["xdotool", "mousemove", "--sync", str(x + 4), str(y + 190)])
    wait_for(lambda: session.pixel(*face_at) == background and
             session.pixel(*left_edge) == background, 5,
             "the normal button (%r on %r)" % (session.pixel(*face_at), background))
    session.run(["xdotool", "mousemove", "--sync", str(bx + 40), str(by + 30)])
    wait_for(lambda: session.pixel(*face_at) == lighten(background), 30, "the lightened face")
    raised = session.pixel(*left_edge)
    check(raised != lighten(background), "no raised edge")
    session.run(["xdotool", "mousedown", "1"])
    wait_for(lambda: session.pixel(*top_edge) not in (raised, lighten(background)), 5,
             "the sunken edge")
    check(session.pixel(*face_at) == lighten(background), "pressed face")
    session.run(["xdotool", "mousemove", "--sync", str(x + 4), str(y + 190)])
    session.run(["xdotool", "mouseup", "1"])
    wait_for(lambda: session.pixel(*face_at) == background, 30, "the flat face again")
    session.click_input()  # back into 编辑框1

    # The first keystrokes go into 编辑框1; Tab cycles 编辑框1 -> 编辑框2 -> 超级按钮1.
    check(session.focused("编辑框1"), "focus not in 编辑框1")
    session.type_into("编辑框1", "abc 视频")
    session.key("Tab")
    wait_for(lambda: session.focused("编辑框2"), 30, "focus in 编辑框2")
    session.type("x")
    wait_for(lambda: session.text_of("编辑框2") == "x", 30, "typed text in 编辑框2")
    session.key("Tab")
    wait_for(lambda: session.focused("超级按钮1"), 30, "focus on 超级按钮1")
    session.key("Return")  # the button is not the default button: Enter presses nothing
    session.key("Tab")
    wait_for(lambda: session.focused("编辑框1"), 30, "focus back in 编辑框1")
    session.key("shift+Tab")
    wait_for(lambda: session.focused("超级按钮1"), 30, "Shift+Tab to 超级按钮1")
    session.key("shift+Tab")
    wait_for(lambda: session.focused("编辑框2"), 30, "Shift+Tab to 编辑框2")
    session.key("shift+Tab")
    wait_for(lambda: session.focused("编辑框1"), 30, "Shift+Tab to 编辑框1")
    session.key("Return")
    check(session.focused("编辑框1"), "Enter moved the focus")
    # A press would show the first tick after 1 s and load the page at once.
    holds_for(lambda: recorder.all() == [] and session.caption_of("透明标签1") == LABEL_START,
              1.5, "Enter started a resolve: %r" % recorder.all())
    check(session.web_processes() == [], "a web process runs before any address write")

    session.key("Escape")
    code = session.wait_exit(10)
    check(code == 0, "exit code %d after Esc" % code)


def case_resolve(session, recorder):
    """The whole resolve; a double click is one click."""
    typed = "http://v.example/视频?id=1 2"
    param = "http://v.example/%CA%D3%C6%B5?id=1%202"  # GB18030, encoded for the request line
    session.type(typed)
    wait_for(lambda: session.text_of("编辑框1") == typed, 10, "typed address")
    session.click_button(repeat=2)
    pictures = {}
    seen = watch_label(session, LABEL_DONE, 25, pictures)
    # Each caption was painted during the wait, each differently from the one before.
    check(len(set(pictures.values())) == len(pictures), "label not repainted: %r" % pictures)
    check(seen[0] == LABEL_START, "label began with %r" % seen[0])
    ticks = [s for s in seen[1:] if s != LABEL_DONE]
    check(ticks == [countdown(n) for n in range(9, -1, -1)], "countdown %r" % ticks)

    address = video_address(param)
    check(session.text_of("编辑框2") == address, "编辑框2 %r" % session.text_of("编辑框2"))
    code, clip = session.clipboard()
    check(code == 0 and clip == address, "clipboard %r" % clip)
    # 编辑框3 lies beyond the window's edge and keeps its text out of sight (not laid out), so
    # no user's tool reads it; the backend test reads it back through the control.

    browser = recorder.browser_requests()
    check(len(browser) == 1, "browser requests %r" % browser)
    program = recorder.program_requests()
    check(len(program) == 1, "program requests (a double click is one click) %r" % program)
    line, headers = program[0]
    check(line == "GET %s%s HTTP/1.0" % (RESOLVE_PATH, param), "request line %r" % line)
    port = recorder.port
    check(headers == [("Host", "127.0.0.1:%d" % port), ("User-Agent", PROGRAM_UA),
                      ("Accept", "*/*"), ("Pragma", "no-cache"), ("Cache-Control", "no-cache")],
          "headers %r" % headers)
    all_requests = recorder.all()
    check(all_requests.index(browser[0]) < all_requests.index(program[0]),
          "the browser's GET did not come first")

    wait_for(lambda: AFTER_DIALOGS in [r[0] for r in recorder.all()], 10,
             "the page's script to get past its dialogs")
    windows = session.run(["xdotool", "search", "--all", "--onlyvisible", "--pid",
                           str(session.app.pid), "--name", ""]).split()
    check(windows == [session.window], "the browser opened windows of its own: %r" % windows)

    # The hidden browser loads the page and nothing it would play: neither the framed video
    # (which points back here) nor the placeholder beside it.
    played = [r[0] for r in recorder.all() if "/media/" in r[0] or "MY_VIDEO" in r[0]]
    check(played == [], "the hidden browser fetched media: %r" % played)

    # Nothing of the page is needed after the command: its web process ends.
    wait_for(lambda: session.web_processes() == [], 10, "the web process to end")
    session.screenshot("found")
    session.key("Escape")
    check(session.wait_exit(10) == 0, "exit code after Esc")


def case_restart(session, recorder):
    """A second click during the wait restarts the countdown and fetches the second address."""
    session.type("first")
    wait_for(lambda: session.text_of("编辑框1") == "first", 10, "first address")
    session.click_button()
    wait_for(lambda: session.caption_of("透明标签1") == countdown(7), 10, "countdown at 7")
    session.click_input()
    session.key("ctrl+a")
    session.type("second")
    wait_for(lambda: session.text_of("编辑框1") == "second", 10, "second address")
    # Where the first run stands when the second click comes: on a loaded machine the first
    # caption read after the click may already be the restarted one.
    before = session.caption_of("透明标签1")
    check(before in [countdown(n) for n in range(8)], "the first run was at %r" % before)
    session.click_button()
    seen = [before] + watch_label(session, LABEL_DONE, 30)
    seconds = [n for c in seen for n in range(10) if c == countdown(n)]
    ups = [i for i in range(1, len(seconds)) if seconds[i] > seconds[i - 1]]
    # The restart shows 9 (8 when the read came more than a second late), once, then counts on.
    check(len(ups) == 1 and seconds[ups[0]] in (8, 9) and seen.count(countdown(9)) <= 1
          and seconds[ups[0]:] == list(range(seconds[ups[0]], -1, -1)),
          "countdown did not restart at 9: %r" % seen)
    wait_for(lambda: len(recorder.program_requests()) == 2, 10, "two program fetches")
    lines = [r[0] for r in recorder.program_requests()]
    check(lines == ["GET %ssecond HTTP/1.0" % RESOLVE_PATH] * 2, "fetches %r" % lines)
    check(session.text_of("编辑框2") == video_address("second"), "编辑框2")
    code, clip = session.clipboard()
    check(clip == video_address("second"), "clipboard %r" % clip)
    session.key("Escape")
    check(session.wait_exit(10) == 0, "exit code after Esc")


def case_empty_input(session, recorder):
    """An empty 编辑框1 asks nothing and says so at once, keeping the clipboard; then an address
    pressed with Space resolves, twice."""
    session.set_clipboard("sentinel")
    wait_for(lambda: session.clipboard()[1] == "sentinel", 30, "the sentinel on the clipboard")
    session.key("Tab")
    session.key("Tab")
    wait_for(lambda: session.focused("超级按钮1"), 30, "focus on 超级按钮1")
    session.key("space")
    wait_for(lambda: session.caption_of("透明标签1") == OUTCOME["empty_input"], 5,
             "the empty-input text")
    session.screenshot("empty_input")
    holds_for(lambda: recorder.all() == [] and
              session.caption_of("透明标签1") == OUTCOME["empty_input"], 1.5,
              "an empty input asked the resolver or started a countdown")
    check(session.clipboard()[1] == "sentinel", "the clipboard lost its text")

    session.click_input()
    session.type("v1")
    wait_for(lambda: session.text_of("编辑框1") == "v1", 30, "typed address")
    session.key("Tab")
    session.key("Tab")
    wait_for(lambda: session.focused("超级按钮1"), 30, "focus on 超级按钮1")
    session.key("space")
    watch_label(session, LABEL_DONE, 25)
    lines = [r[0] for r in recorder.program_requests()]
    check(lines == ["GET %sv1 HTTP/1.0" % RESOLVE_PATH], "fetches %r" % lines)
    check(session.text_of("编辑框2") == video_address("v1"), "编辑框2")

    # The web process ended with the wait; the next address write starts a new one, and the
    # browser loads the page again.
    wait_for(lambda: session.web_processes() == [], 10, "the web process to end")
    check(session.focused("超级按钮1"), "focus left the button")
    session.key("space")
    wait_for(lambda: session.caption_of("透明标签1") == countdown(9), 30, "a second countdown")
    watch_label(session, LABEL_DONE, 25)
    check(len(recorder.browser_requests()) == 2, "browser %r" % recorder.browser_requests())
    check(len(recorder.program_requests()) == 2, "program %r" % recorder.program_requests())
    session.key("Escape")
    check(session.wait_exit(10) == 0, "exit code after Esc")


def case_unreachable(session, recorder):
    """No resolver listening: the label says so, 编辑框2 stays empty, the clipboard keeps what
    it had."""
    session.set_clipboard("sentinel")
    wait_for(lambda: session.clipboard()[1] == "sentinel", 30, "the sentinel on the clipboard")
    session.type("http://v.example/x")
    session.click_button()
    watch_label(session, OUTCOME["unreachable"], 25)
    session.screenshot("unreachable")
    check(session.text_of("编辑框2") == "", "编辑框2 not empty")
    code, clip = session.clipboard()
    check(code == 0 and clip == "sentinel", "clipboard %r (code %d)" % (clip, code))
    check(session.app.poll() is None, "tolvane ended")
    session.key("Escape")
    check(session.wait_exit(10) == 0, "exit code after Esc")


def failing_clicks(session, recorder, inputs):
    """Each input in turn: the resolver fails on it; the label ends on the failure's text,
    编辑框2 is emptied, and the clipboard keeps the text it had before the click."""
    for n, typed in enumerate(inputs):
        sentinel = "sentinel-%d" % n
        session.set_clipboard(sentinel)
        wait_for(lambda: session.clipboard()[1] == sentinel, 30, "the sentinel on the clipboard")
        session.click_input()
        session.key("ctrl+a")
        session.type(typed)
        wait_for(lambda: session.text_of("编辑框1") == typed, 10, "typed " + typed)
        session.click_button()
        # The label still shows the last click's outcome until the first tick.
        wait_for(lambda: session.caption_of("透明标签1").startswith("剩余时间"), 5,
                 "the countdown for " + typed)
        want = OUTCOME[FAILURES[typed][1]]
        seen = watch_label(session, want, 25)
        check(countdown(0) in seen, "%s: no countdown before the outcome: %r" % (typed, seen))
        session.screenshot(typed)
        check(session.text_of("编辑框2") == "", "%s: 编辑框2 %r" % (typed, session.text_of("编辑框2")))
        code, clip = session.clipboard()
        check(code == 0 and clip == sentinel, "%s: clipboard %r" % (typed, clip))
    wanted = ["GET %s%s HTTP/1.0" % (RESOLVE_PATH, typed) for typed in inputs]
    check([r[0] for r in recorder.program_requests()] == wanted,
          "fetches %r" % recorder.program_requests())
    session.key("Escape")
    check(session.wait_exit(10) == 0, "exit code after Esc")


def case_refused(session, recorder):
    """No video on the page, and the address refused."""
    failing_clicks(session, recorder, ["s422", "nomarkers", "s400", "s403", "s414"])


def case_resolver_failed(session, recorder):
    """The resolver failed, or asks the user to wait."""
    failing_clicks(session, recorder, ["s502", "s503", "s504", "s429"])


def case_unsafe_result(session, recorder):
    """Framed addresses that are unsafe to paste reach neither the field nor the clipboard."""
    failing_clicks(session, recorder,
                   ["unsafe-newline", "unsafe-rlo", "unsafe-script", "unsafe-escape"])


def case_hung_fetch(session, recorder):
    """A resolver that takes the program's fetch and never answers: the window keeps going (the
    label says the fetch still runs) and Esc ends the program at once."""
    session.type("hang")
    session.click_button()
    watch_label(session, LABEL_PENDING, 30)
    wait_for(lambda: recorder.program_requests(), 30, "the program's fetch")
    # Nothing reads the page after the wait: its web process ends while the fetch still hangs.
    wait_for(lambda: session.web_processes() == [], 10, "the web process to end with the wait")
    session.screenshot("pending")
    started = time.monotonic()
    session.key("Escape")
    code = session.wait_exit(5)
    print("exited %.2f s after Esc during the hung fetch" % (time.monotonic() - started))
    check(code == 0, "exit code %d" % code)


def case_close_during_wait(session, recorder):
    """Closing the window during the wait ends the program at once with 0, without a fetch."""
    session.type("http://v.example/closing")
    session.click_button()
    wait_for(lambda: session.caption_of("透明标签1") == countdown(8), 10, "countdown at 8")
    session.key("alt+F4")
    # Well before the wait's own deadline, which lies 8 s ahead.
    code = session.wait_exit(3)
    check(code == 0, "exit code %d" % code)
    check(recorder.program_requests() == [], "fetched before the close")


def case_no_window_manager(session, recorder):
    """Without a window manager the client area is the whole outer size."""
    x, y, w, h = check_placement(session)
    check((w, h) == (225, 218), "client %dx%d" % (w, h))
    check(session.focused("编辑框1"), "focus not in 编辑框1")
    session.type("typed")
    wait_for(lambda: session.text_of("编辑框1") == "typed", 30, "typed text")
    session.key("Escape")
    check(session.wait_exit(10) == 0, "exit code after Esc")


CASES = {
    "start": (case_start, True),
    "resolve": (case_resolve, True),
    "restart": (case_restart, True),
    "empty_input": (case_empty_input, True),
    "unreachable": (case_unreachable, False),
    "refused": (case_refused, True),
    "resolver_failed": (case_resolver_failed, True),
    "unsafe_result": (case_unsafe_result, True),
    "hung_fetch": (case_hung_fetch, True),
    "close_during_wait": (case_close_during_wait, True),
    "no_window_manager": (case_no_window_manager, True),
}


def main(cases=CASES, page_for=None, routes=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--tolvane", required=True)
    parser.add_argument("--cipher", required=True)
    parser.add_argument("case", choices=sorted(cases))
    args = parser.parse_args()
    body, reachable = cases[args.case]
    server, recorder = start_resolver(page_for or fixture_page, routes)
    RESOLVER_PORT[0] = recorder.port
    if not reachable:
        recorder.port = closed_port()

    def run():
        session = None
        try:
            session = Session(args, recorder.port,
                              window_manager=args.case != "no_window_manager")
            body(session, recorder)
        finally:
            if session is not None:
                session.close()
    try:
        return run_case(args.case, run)
    finally:
        server.shutdown()


def in_own_session():
    """Runs this script again inside a session bus of its own. The accessibility bus puts its
    socket in the user's runtime directory, so each case gets a directory of its own."""
    runtime = tempfile.mkdtemp(prefix="tolvane-gui-run-")
    os.chmod(runtime, 0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, TOLVANE_GUI_INNER="1")
    try:
        return subprocess.run(["dbus-run-session", "--", sys.executable] + sys.argv,
                              env=env, preexec_fn=die_with_parent).returncode
    finally:
        shutil.rmtree(runtime, ignore_errors=True)


def entry(cases=CASES, page_for=None, routes=None):
    """The command line of a window suite: the case in a session bus of its own."""
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
    if os.environ.get("TOLVANE_GUI_INNER") != "1":
        sys.exit(in_own_session())
    sys.exit(main(cases, page_for, routes))


if __name__ == "__main__":
    entry()
