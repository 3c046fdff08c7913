#!/usr/bin/env python3
"""Tests of tolvane.exe in a real window: Wine's virtual desktop on an Xvfb display of its own,
real input (xdotool), the real clipboard (xclip) and a loopback resolver that records every
request.

    gui_test.py --case CASE --exe tolvane.exe --cipher tolvane-cipher.exe
                --probe tolvane_fatal_error_probe.exe --label-probe tolvane_label_probe.exe
                --wine /usr/lib/wine/wine64

CASE: resolve, close_during_wait, unreachable, empty_input, esc_during_fetch, attachment,
fatal_error, bundled (with --resolver, --parse-helper and --resolver-wrapper). The label's texts are told apart by their pictures: the label probe shows the program's window
with a caption of the test's choosing in the same desktop first.

Needs WINEPREFIX (scripts/test-wine.sh makes one in the build tree and starts its server).
Prints one "PASS case" or "FAIL case: why" line.
"""
import argparse
import http.server
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from tolvane_harness import (  # noqa: E402
    BUNDLED_PORT, CONTROLS, LABEL_DONE, LABEL_PENDING, OUTCOME, PROGRAM_UA, RESOLVE_PATH, WINDOW_SIZE, Fail,
    check, closed_port, die_with_parent, holds_for, lighten, middle, request_target,
    resolver_page, run_case, start_resolver, start_xvfb, stop, wait_for)

KEY = "WineTest"
DESKTOP_SIZE = (640, 480)
# How far Wine's default frame and caption bar put the client area from the window's corner.
# The controls the test points at are large enough that a pixel or two of another theme does
# not matter.
CLIENT_OFFSET = (3, 22)
VIDEO = "http://media.test/v/clip-42.mp4?sig=a1b2"
# The space must reach the wire percent-encoded, from the fetch and the browser alike: a raw one
# breaks the request line.
INPUT = "http://v.test/watch?v=1 2"
REQUEST_TARGET = RESOLVE_PATH + request_target(INPUT)
# Longer than a countdown period: a label that keeps its picture this long has stopped counting.
STILL_SECONDS = 2.5
# What the clipboard holds before a click that must leave it alone.
SENTINEL = "clipboard-before-the-click"


def tool(env, *args):
    result = subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=30)
    return result.stdout.strip() if result.returncode == 0 else ""


def prepare_prefix(wine, env, desktop, exe_names):
    """Gives the exes a virtual desktop of their own (named per run, so that no desktop of an
    earlier run on a display now gone is reused, nor the default desktop that processes without
    a display share), and links the CJK font into the faces Wine uses for the interface, so that
    the Chinese texts render."""
    links = "wqy-microhei.ttc,WenQuanYi Micro Hei"
    # REGEDIT4: the file is ASCII, and so are the strings of hex(7).
    link_hex = ",".join("%02x" % b for b in (links + "\0\0").encode("ascii"))
    lines = ["REGEDIT4", "",
             r"[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]",
             '"%s"="%dx%d"' % (desktop, *DESKTOP_SIZE), ""]
    for exe_name in exe_names:
        lines += [r"[HKEY_CURRENT_USER\Software\Wine\AppDefaults\%s\Explorer]" % exe_name,
                  '"Desktop"="%s"' % desktop, ""]
    lines += [r"[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink]"]
    for face in ("Tahoma", "MS Shell Dlg", "MS Shell Dlg 2", "Microsoft Sans Serif", "Arial",
                 "DejaVu Sans", "Liberation Sans", "Bitstream Vera Sans"):
        lines.append('"%s"=hex(7):%s' % (face, link_hex))
    with tempfile.NamedTemporaryFile("w", suffix=".reg", delete=False, encoding="ascii") as f:
        f.write("\r\n".join(lines) + "\r\n")
        path = f.name
    try:
        subprocess.run([wine, "regedit", "/S", "Z:" + path.replace("/", "\\")], env=env,
                       check=True, timeout=60, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    finally:
        os.unlink(path)


def encipher(wine, cipher_exe, env, text):
    out = subprocess.run([wine, cipher_exe, "encipher", "--key", KEY, text], env=env,
                         capture_output=True, text=True, timeout=60, check=True).stdout
    return out.strip()


def window_geometry(env, window):
    info = tool(env, "xwininfo", "-id", window)
    values = {}
    for key, pattern in (("x", r"Absolute upper-left X:\s+(-?\d+)"),
                         ("y", r"Absolute upper-left Y:\s+(-?\d+)"),
                         ("w", r"Width:\s+(\d+)"), ("h", r"Height:\s+(\d+)"),
                         ("state", r"Map State:\s+(\w+)")):
        match = re.search(pattern, info)
        values[key] = match.group(1) if match else None
    return values


class Session:
    """tolvane.exe (or the probe) in its virtual desktop, and the tools that drive it."""

    def __init__(self, args, env, exes):
        self.args = args
        self.env = env
        self.program = None
        prepare_prefix(args.wine, env, "tolvane-%s-%d" % (args.case, os.getpid()),
                       [os.path.basename(exe) for exe in exes])

    def start(self, exe, extra_env=None, args=()):
        self.program = subprocess.Popen([self.args.wine, exe, *args],
                                        env=dict(self.env, **(extra_env or {})),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        preexec_fn=die_with_parent)

    def find(self, name_pattern, timeout, what):
        found = wait_for(lambda: tool(self.env, "xdotool", "search", "--name", name_pattern),
                         timeout, what)
        return found.split()[0]

    def open_window(self):
        """Waits for the mapped Tolvane window and its first paint; gives its geometry."""
        self.window = self.find("^Tolvane$", 60, "the Tolvane window")
        self.find(" - Wine desktop$", 10, "the Wine desktop window")
        self.geometry = wait_for(lambda: (lambda g: g if g["state"] == "IsViewable" else None)(
            window_geometry(self.env, self.window)), 20, "the window to be mapped")
        # The first paint has come once the label's caption stands on the window's face.
        self.label_at_start = wait_for(
            lambda: (lambda p: p if len(set(p or b"")) > 1 else None)(self.pixels_of("透明标签1")),
            20, "the label's caption to be drawn")
        # Keys go where Wine has put the X input focus; it gives it to the window itself.
        wait_for(lambda: tool(self.env, "xdotool", "getwindowfocus") == self.window, 20,
                 "the input focus on the window")
        return self.geometry

    def client_point(self, x, y):
        return (int(self.geometry["x"]) + CLIENT_OFFSET[0] + x,
                int(self.geometry["y"]) + CLIENT_OFFSET[1] + y)

    def pixel(self, x, y):
        """The colour of one pixel of the display, as (r, g, b)."""
        out = tool(self.env, "import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y),
                   "-depth", "8", "txt:-")
        match = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1] if out else "")
        return tuple(int(v) for v in match.groups()) if match else None

    def pixels_of(self, name):
        """The raw RGB bytes of a visible control's place."""
        left, top, width, height = CONTROLS[name]
        x, y = self.client_point(left, top)
        result = subprocess.run(["import", "-window", "root", "-crop",
                                 "%dx%d+%d+%d" % (width, height, x, y), "-depth", "8", "rgb:-"],
                                env=self.env, capture_output=True, timeout=30)
        return result.stdout if result.returncode == 0 else None

    def screenshot(self, name):
        """With TOLVANE_GUI_SHOTS set to a folder, keeps a picture of the desktop there."""
        folder = self.env.get("TOLVANE_GUI_SHOTS")
        if folder:
            tool(self.env, "import", "-window", "root", "-crop", "%dx%d+0+0" % DESKTOP_SIZE,
                 os.path.join(folder, name + ".png"))

    def hover(self, name):
        tool(self.env, "xdotool", "mousemove", *map(str, self.client_point(*middle(name))))

    def keys(self, *keys):
        tool(self.env, "xdotool", "key", "--delay", "150", *keys)

    def type(self, text):
        tool(self.env, "xdotool", "type", "--delay", "30", text)

    def clipboard(self):
        return tool(self.env, "xclip", "-o", "-selection", "clipboard")

    def set_clipboard(self, text):
        """Puts `text` on the display's clipboard (xclip stays to serve it)."""
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=text, text=True,
                       env=self.env, timeout=30, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        wait_for(lambda: self.clipboard() == text, 10, "the sentinel on the clipboard")

    def label_picture(self, text):
        """What 透明标签1 looks like showing `text`: the label probe's window, where the program's
        window will stand."""
        self.start(self.args.label_probe, args=[text.encode("gb18030").hex()])
        self.open_window()
        picture = self.pixels_of("透明标签1")
        self.keys("Escape")
        self.wait_exit(20, "the label probe to end")
        self.program = None
        check(picture is not None, "the label probe's label can be read")
        return picture

    def label_shows(self, picture, timeout, what):
        check(picture != self.label_at_start, "%s looks unlike the label's first caption" % what)
        wait_for(lambda: self.pixels_of("透明标签1") == picture, timeout, "the label to show " + what)

    def click(self, name):
        self.hover(name)
        tool(self.env, "xdotool", "click", "1")

    def wait_exit(self, timeout, what):
        try:
            return self.program.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Fail("timed out after %s s waiting for %s" % (timeout, what))

    def close(self):
        if self.program is not None:
            stop([self.program])


def watch_label(session, first, until, timeout):
    """Pictures of 透明标签1 from `first` on, each new one in the order they came, until
    `until(pictures, seconds since the last new one)`."""
    pictures = [first]
    changed = [time.monotonic()]

    def seen():
        picture = session.pixels_of("透明标签1")
        if picture is not None and pictures[-1] != picture:
            pictures.append(picture)
            changed[0] = time.monotonic()
        return until(pictures, time.monotonic() - changed[0])

    wait_for(seen, timeout, "the label", step=0.1)
    return pictures


def case_resolve(session, recorder):
    geometry = session.open_window()
    check((int(geometry["w"]), int(geometry["h"])) == WINDOW_SIZE,
          "outer size 225 x 218 (got %sx%s)" % (geometry["w"], geometry["h"]))
    check((int(geometry["x"]), int(geometry["y"])) ==
          ((DESKTOP_SIZE[0] - WINDOW_SIZE[0]) // 2, (DESKTOP_SIZE[1] - WINDOW_SIZE[1]) // 2),
          "centred on the screen (at %s,%s)" % (geometry["x"], geometry["y"]))
    # No click into the field first: the focus starts in 编辑框1.
    session.type(INPUT)
    session.screenshot("typed")
    # Inside the button, clear of its edge and caption: the face, then lightened under the mouse.
    left, top = CONTROLS["超级按钮1"][:2]
    face_point = session.client_point(left + 6, top + 6)
    face = session.pixel(*face_point)
    check(face is not None, "the button's face can be read")
    session.hover("超级按钮1")
    wait_for(lambda: session.pixel(*face_point) == lighten(face), 5,
             "the face to lighten under the mouse (%s -> %s)" % (face, lighten(face)))
    session.screenshot("hover")
    at_start = session.pixels_of("透明标签1")
    # A double click is one click: a second click would run the command nested and fetch twice.
    tool(session.env, "xdotool", "click", "--repeat", "2", "--delay", "120", "1")
    counting = watch_label(session, at_start, lambda p, _: len(p) >= 2, 8)[-1]
    session.screenshot("counting")

    got = wait_for(recorder.program_requests, 40, "the program's own GET after the wait")
    wait_for(lambda: session.clipboard() == VIDEO, 10, "the address on the clipboard")
    line, headers = got[0]
    print("program request:", line, headers, flush=True)
    check(line == "GET %s HTTP/1.0" % REQUEST_TARGET, "request line %r" % line)
    names = [name.lower() for name, _ in headers]
    values = dict((name.lower(), value) for name, value in headers)
    check(values.get("user-agent") == PROGRAM_UA, "user agent")
    check(names.count("accept") == 1 and values.get("accept") == "*/*", "one Accept: */* header")
    check(values.get("host") == "127.0.0.1:%d" % recorder.port, "Host header")
    check(sorted(names) == ["accept", "host", "user-agent"], "no other headers (got %s)" % names)
    browser = recorder.browser_requests()
    check(bool(browser), "the browser control sent its own GET")
    check(browser[0][0].split(" ")[1] == REQUEST_TARGET,
          "the browser asked for the fetch's request target (got %r)" % browser[0][0])

    # The countdown runs on after the fetch and ends in the status text, which stays.
    done = watch_label(session, counting, lambda p, quiet: quiet >= STILL_SECONDS, 20)[-1]
    session.screenshot("done")
    check(done not in (at_start, counting), "the label shows the status text after the countdown")
    check(done == session.references[LABEL_DONE], "the status text is %s" % LABEL_DONE)
    check(len(recorder.program_requests()) == 1,
          "one fetch per click (got %d)" % len(recorder.program_requests()))
    session.keys("Escape")
    code = session.wait_exit(20, "Esc to end the program")
    check(code == 0, "Esc ends the program with exit code 0 (got %r)" % code)


def case_close_during_wait(session, recorder):
    session.open_window()
    session.type("http://v.test/x")
    session.keys("Return")
    holds_for(lambda: not recorder.all(), 1.5, "Enter in 编辑框1 pressed nothing")
    # Tab cycles 编辑框1 -> 编辑框2 -> the button -> 编辑框1, Shift+Tab back to the button, where
    # Space clicks it. A hidden control in the cycle would swallow one of the steps.
    session.keys("Tab", "Tab", "Tab", "shift+Tab", "space")
    wait_for(recorder.browser_requests, 8,
             "Tab x3, Shift+Tab, Space to press the button (the browser's GET)")
    # Inside the wait now: the browser loads while the command waits its ten seconds.
    session.keys("Escape")
    code = session.wait_exit(20, "Esc during the wait to end the program")
    check(code == 0, "closing during the wait ends the program with exit code 0 (got %r)" % code)
    check(not recorder.program_requests(), "the interrupted command fetched nothing")


def case_unreachable(session, recorder):
    """Nothing answers at the resolver's address: the label says so, the result field is
    emptied and the clipboard keeps what it held."""
    session.set_clipboard(SENTINEL)
    session.open_window()
    session.type(INPUT)
    empty_result = session.pixels_of("编辑框2")
    # Something in the result field that the failed click must take away; the focus goes back
    # to 编辑框1, so that no caret stands in 编辑框2 when it is looked at.
    session.keys("Tab")
    session.type("stale result")
    session.keys("shift+Tab")
    wait_for(lambda: session.pixels_of("编辑框2") != empty_result, 30, "the stale result shown")
    session.click("超级按钮1")
    session.label_shows(session.references[OUTCOME["unreachable"]], 40,
                        OUTCOME["unreachable"])
    session.screenshot("unreachable")
    check(session.pixels_of("编辑框2") == empty_result, "the result field is emptied")
    check(session.clipboard() == SENTINEL,
          "the clipboard keeps what it held (got %r)" % session.clipboard())
    session.keys("Escape")
    check(session.wait_exit(20, "Esc to end the program") == 0, "exit code 0")


def case_empty_input(session, recorder):
    """A click with nothing in 编辑框1 says so at once and asks nothing."""
    session.set_clipboard(SENTINEL)
    session.open_window()
    session.click("超级按钮1")
    session.label_shows(session.references[OUTCOME["empty_input"]], 10, OUTCOME["empty_input"])
    session.screenshot("empty_input")
    holds_for(lambda: not recorder.all(), 2, "a blank input sends no request")
    check(session.clipboard() == SENTINEL, "the clipboard keeps what it held")
    session.keys("Escape")
    check(session.wait_exit(20, "Esc to end the program") == 0, "exit code 0")


def case_esc_during_fetch(session, recorder):
    """The resolver takes the program's request and never answers: the label says the fetch
    still runs once the countdown is over, and Esc ends the program at once all the same (the
    fetch's own bound is 35 s)."""
    session.open_window()
    session.type(INPUT)
    session.click("超级按钮1")
    wait_for(recorder.program_requests, 40, "the program's own GET after the wait")
    session.label_shows(session.references[LABEL_PENDING], 10, LABEL_PENDING)
    session.screenshot("pending")
    session.keys("Escape")
    code = session.wait_exit(20, "Esc during the fetch to end the program")
    check(code == 0, "closing during the fetch ends the program with exit code 0 (got %r)" % code)


# A download the hidden browser is offered three ways: a frame answered as an attachment, an
# <a download> the page clicks itself, and a navigation to a type no browser shows.
ATTACHMENT = "/tolvane-attachment-%d.bin" % os.getpid()
ATTACHMENT_PAGE = (b'<iframe src="%s"></iframe><a id="d" download href="%s">get</a>'
                   b'<script>document.getElementById("d").click();'
                   b'setTimeout(function(){location.href="%s?typed"},500);</script>'
                   % ((ATTACHMENT.encode("ascii"),) * 3))
ATTACHMENT_ROUTE = (200, [("Content-Type", "application/x-tolvane-unknown"),
                          ("Content-Disposition", 'attachment; filename="%s"' % ATTACHMENT[1:])],
                    b"payload")


def case_attachment(session, recorder):
    """The resolver's page offers a download: the program goes on as ever, no dialog comes up
    and no file is written anywhere in the Wine prefix."""
    session.open_window()
    session.type(INPUT)
    session.click("超级按钮1")
    wait_for(recorder.browser_requests, 10, "the browser's GET")
    wait_for(recorder.program_requests, 40, "the program's own GET after the wait")
    wait_for(lambda: session.clipboard() == VIDEO, 10, "the address on the clipboard")
    session.screenshot("attachment")
    asked = [r[0] for r in recorder.all() if ATTACHMENT in r[0]]
    # What the control made of the page, for the record: Wine's, without its HTML engine,
    # loads the page but none of what it names.
    print("attachment requests by the browser control:", asked or "none", flush=True)
    visible = tool(session.env, "xdotool", "search", "--onlyvisible", "--name", ".").split()
    names = [tool(session.env, "xdotool", "getwindowname", w) for w in visible]
    check("Tolvane" in names, "the window is among the visible ones (got %s)" % names)
    others = [n for n in names if n != "Tolvane" and not n.endswith(" - Wine desktop")]
    check(not others, "no dialog beside the window (got %s)" % others)
    name = ATTACHMENT[1:]
    written = [os.path.join(folder, f)
               for folder, _, files in os.walk(os.environ["WINEPREFIX"]) for f in files
               if name in f]
    check(not written, "no file written (got %s)" % written)
    session.keys("Escape")
    check(session.wait_exit(20, "Esc to end the program") == 0, "exit code 0")


# The page the bundled resolver reads, and the start of an MP4 file for its clip: the resolver
# checks that the address answers with media before it answers it.
BUNDLED_PAGE = b'<html><body><video controls src="/media/clip.mp4"></video></body></html>'
BUNDLED_CLIP = b"\x00\x00\x00\x18ftypisom\x00\x00\x02\x00isomiso2" + b"\x00" * 1000


def start_video_origin():
    """A video page and its clip on loopback; any other path is 404."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802 (the name http.server calls)
            body, ctype = {"/watch.html": (BUNDLED_PAGE, "text/html"),
                           "/media/clip.mp4": (BUNDLED_CLIP, "video/mp4")}.get(
                               self.path, (b"no", "text/plain"))
            self.send_response(200 if body != b"no" else 404)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def wine_processes(folder):
    """The processes started from `folder` (Wine's loader names the exe in their command line)."""
    found = []
    needles = (folder.encode(), folder.replace("/", "\\").encode())
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                line = f.read()
                if any(needle in line for needle in needles):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def case_bundled(session, folder, origin):
    """The program on its built-in settings with nothing answering at 127.0.0.1:8720: the click
    starts tolvane-resolver.exe from the program's folder, hidden, and the address it finds
    arrives in the result field and on the clipboard."""
    session.set_clipboard(SENTINEL)
    session.open_window()
    page = "http://127.0.0.1:%d/watch.html" % origin.server_address[1]
    media = "http://127.0.0.1:%d/media/clip.mp4" % origin.server_address[1]
    session.type(page)
    session.click("超级按钮1")
    wait_for(lambda: session.clipboard() == media, 60,
             "the bundled resolver's address on the clipboard (it has %r)" % session.clipboard())
    session.screenshot("bundled")
    check(bool(wine_processes(folder + "/tolvane-resolver-real.exe")),
          "the bundled resolver runs from the program's folder")
    visible = tool(session.env, "xdotool", "search", "--onlyvisible", "--name", ".").split()
    names = [tool(session.env, "xdotool", "getwindowname", w) for w in visible]
    others = [n for n in names if n != "Tolvane" and not n.endswith(" - Wine desktop")]
    check(not others, "the resolver shows no window (got %s)" % others)
    session.keys("Escape")
    check(session.wait_exit(20, "Esc to end the program") == 0, "exit code 0")


CASES = {"resolve": case_resolve, "attachment": case_attachment, "close_during_wait": case_close_during_wait,
         "unreachable": case_unreachable, "empty_input": case_empty_input,
         "esc_during_fetch": case_esc_during_fetch}
# The label texts each case tells apart by their pictures.
REFERENCES = {"resolve": [LABEL_DONE], "unreachable": [OUTCOME["unreachable"]],
              "empty_input": [OUTCOME["empty_input"]], "esc_during_fetch": [LABEL_PENDING]}


def case_fatal_error(session):
    """The error box of a fatal error: no owner, the title 错误, OK; then exit code -1 (255)."""
    session.start(session.args.probe)
    session.find("^\u9519\u8bef$", 60, "the error box titled 错误")
    session.screenshot("fatal_error")

    # A key that comes before the box has the input focus is lost: Return until it is taken.
    def answered():
        if session.program.poll() is not None:
            return True
        tool(session.env, "xdotool", "key", "Return")
        return False

    wait_for(answered, 20, "OK to end the process", step=0.5)
    code = session.program.wait()
    check(code == 255, "OK ends the process with exit code -1 (got %r)" % code)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True,
                        choices=sorted(CASES) + ["fatal_error", "bundled"])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--cipher", required=True)
    parser.add_argument("--probe")
    parser.add_argument("--label-probe")
    parser.add_argument("--wine", required=True)
    # bundled: the real tolvane-resolver.exe and its parse helper, and the stand-in that runs it
    # with --allow-private.
    parser.add_argument("--resolver")
    parser.add_argument("--parse-helper")
    parser.add_argument("--resolver-wrapper")
    args = parser.parse_args()

    def run():
        if not os.environ.get("WINEPREFIX"):
            raise Fail("WINEPREFIX is not set (run scripts/test-wine.sh)")
        # The resolver of esc_during_fetch takes every request and answers none.
        silent = threading.Event()

        def page_for(param):
            if args.case == "esc_during_fetch":
                silent.wait(120)
            if args.case == "attachment":
                return resolver_page(VIDEO, ATTACHMENT_PAGE)
            return resolver_page(VIDEO)

        routes = {ATTACHMENT: ATTACHMENT_ROUTE, ATTACHMENT + "?typed": ATTACHMENT_ROUTE}
        server, recorder = start_resolver(page_for, routes)
        xvfb, display = start_xvfb("1024x768x24")
        env = dict(os.environ, DISPLAY=display, no_proxy="127.0.0.1,localhost",
                   NO_PROXY="127.0.0.1,localhost")
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
            env.pop(name, None)
        session = None
        try:
            if args.case == "fatal_error":
                session = Session(args, env, [args.probe])
                case_fatal_error(session)
                return
            if args.case == "bundled":
                run_bundled(args, env)
                return
            session = Session(args, env, [args.exe, args.label_probe])
            session.references = {text: session.label_picture(text)
                                  for text in REFERENCES.get(args.case, [])}
            port = closed_port() if args.case == "unreachable" else recorder.port
            prefix = "http://127.0.0.1:%d%s" % (port, RESOLVE_PATH)
            session.start(args.exe, {"TOLVANE_RESOLVER_CIPHER":
                                     encipher(args.wine, args.cipher, env, prefix),
                                     "TOLVANE_RESOLVER_KEY": KEY})
            CASES[args.case](session, recorder)
        finally:
            if session is not None:
                session.close()
            silent.set()
            stop([xvfb])
            server.shutdown()

    def run_bundled(args, env):
        check(closed_port_is(BUNDLED_PORT), "something already answers on 127.0.0.1:%d" % BUNDLED_PORT)
        folder = tempfile.mkdtemp(prefix="tolvane-bundled-")
        origin = start_video_origin()
        session = None
        try:
            shutil.copy2(args.exe, os.path.join(folder, "tolvane.exe"))
            shutil.copy2(args.resolver_wrapper, os.path.join(folder, "tolvane-resolver.exe"))
            shutil.copy2(args.resolver, os.path.join(folder, "tolvane-resolver-real.exe"))
            shutil.copy2(args.parse_helper, os.path.join(folder, "tolvane-resolver-parse.exe"))
            session = Session(args, env, [os.path.join(folder, "tolvane.exe"), args.label_probe])
            session.start(os.path.join(folder, "tolvane.exe"))
            case_bundled(session, folder, origin)
        finally:
            if session is not None:
                session.close()
            for pid in wine_processes(folder):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            origin.shutdown()
            shutil.rmtree(folder, ignore_errors=True)

    return run_case(args.case, run)


def closed_port_is(port):
    """True when nothing answers on 127.0.0.1:`port`."""
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) != 0


if __name__ == "__main__":
    sys.exit(main())
