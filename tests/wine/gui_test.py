#!/usr/bin/env python3
"""Tests of tolvane.exe in a real window: Wine's virtual desktop on an Xvfb display of its own,
real input (xdotool), the real clipboard (xclip) and a loopback resolver that records every
request.

    gui_test.py --case resolve|close_during_wait|fatal_error --exe tolvane.exe
                --cipher tolvane-cipher.exe --probe tolvane_fatal_error_probe.exe
                --wine /usr/lib/wine/wine64

Needs WINEPREFIX (scripts/test-wine.sh makes one in the build tree and starts its server).
"""
import argparse
import http.server
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

KEY = "WineTest"
PROGRAM_AGENT = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)"
DESKTOP_SIZE = (640, 480)
WINDOW_SIZE = (225, 218)
# Where the button's middle lies in the client area (68, 56, 80 x 40), and how far Wine's
# default frame and caption bar put the client area from the window's corner. The button is
# large enough that a pixel or two of another theme does not matter.
BUTTON_MIDDLE = (68 + 40, 56 + 20)
CLIENT_OFFSET = (3, 22)

START_MARKER = ("  \t<hr />\r\n"
                "  \t<br />\r\n"
                "  <video id=\"my-video\" class=\"video-js\" controls preload=\"auto\"\r\n"
                "  poster=\"pl.png\" data-setup=\"{}\">\r\n"
                "    <source src=\"")
END_MARKER = ("\" type='video/mp4'>\r\n"
              "    <source src=\"MY_VIDEO.webm\" type='video/webm'>\r\n"
              "    <p class=\"vjs-no-js\">")
VIDEO = "http://media.test/v/clip-42.mp4?sig=a1b2"
INPUT = "http://v.test/watch?v=1 2"
# The input's space must reach the wire percent-encoded: a raw one breaks the request line.
PROGRAM_REQUEST_LINE = "GET /resolve?url=http://v.test/watch?v=1%202 HTTP/1.0"

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


class Recorder(http.server.BaseHTTPRequestHandler):
    """Answers every GET with a resolver page and records the request line and headers."""

    def do_GET(self):  # noqa: N802 (the name http.server calls)
        self.server.requests.append((self.requestline, list(self.headers.items())))
        page = ("<html><body>\r\n" + START_MARKER + VIDEO + END_MARKER +
                "no video</p>\r\n</video>\r\n</body></html>\r\n").encode("ascii")
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    def log_message(self, *args):
        pass


def start_fixture():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    server.requests = []
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def program_requests(server):
    return [r for r in server.requests if dict(r[1]).get("User-Agent") == PROGRAM_AGENT]


def browser_requests(server):
    return [r for r in server.requests
            if r[0].startswith("GET /resolve?") and dict(r[1]).get("User-Agent") != PROGRAM_AGENT]


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp"], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(read_end)
    return xvfb, ":" + number.decode().strip()


def wait_for(probe, seconds, step=0.2):
    end = time.monotonic() + seconds
    while True:
        value = probe()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


def tool(env, *args):
    result = subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=30)
    return result.stdout.strip() if result.returncode == 0 else ""


def prepare_prefix(wine, env, desktop, exe_name):
    """Gives the exe a virtual desktop of its own (named per run, so that no desktop of an
    earlier run on a display now gone is reused, nor the default desktop that processes without
    a display share), and links the CJK font into the faces Wine uses for the interface, so that
    the Chinese texts render."""
    links = "wqy-microhei.ttc,WenQuanYi Micro Hei"
    # REGEDIT4: the file is ASCII, and so are the strings of hex(7).
    link_hex = ",".join("%02x" % b for b in (links + "\0\0").encode("ascii"))
    lines = ["REGEDIT4", "",
             r"[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]",
             '"%s"="%dx%d"' % (desktop, *DESKTOP_SIZE), "",
             r"[HKEY_CURRENT_USER\Software\Wine\AppDefaults\%s\Explorer]" % exe_name,
             '"Desktop"="%s"' % desktop, "",
             r"[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink]"]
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


def screenshot(env, name):
    """With TOLVANE_GUI_SHOTS set to a folder, keeps a picture of the desktop there."""
    folder = env.get("TOLVANE_GUI_SHOTS")
    if folder:
        tool(env, "import", "-window", "root", "-crop", "%dx%d+0+0" % DESKTOP_SIZE,
             os.path.join(folder, name + ".png"))


def pixel(env, x, y):
    """The colour of one pixel of the display, as (r, g, b)."""
    out = tool(env, "import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "-depth", "8",
               "txt:-")
    match = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1] if out else "")
    return tuple(int(v) for v in match.groups()) if match else None


def region(env, x, y, width, height):
    """The raw RGB bytes of a part of the display."""
    result = subprocess.run(["import", "-window", "root", "-crop",
                             "%dx%d+%d+%d" % (width, height, x, y), "-depth", "8", "rgb:-"],
                            env=env, capture_output=True, timeout=30)
    return result.stdout if result.returncode == 0 else None


def lighten(face):
    d = min(32, *(255 - c for c in face))
    return tuple(c + d for c in face)


def clipboard(env):
    return tool(env, "xclip", "-o", "-selection", "clipboard")


def case_resolve(ctx):
    env, server = ctx["env"], ctx["server"]
    geometry = ctx["geometry"]
    check((int(geometry["w"]), int(geometry["h"])) == WINDOW_SIZE,
          "outer size 225 x 218 (got %sx%s)" % (geometry["w"], geometry["h"]))
    check((int(geometry["x"]), int(geometry["y"])) ==
          ((DESKTOP_SIZE[0] - WINDOW_SIZE[0]) // 2, (DESKTOP_SIZE[1] - WINDOW_SIZE[1]) // 2),
          "centred on the screen (at %s,%s)" % (geometry["x"], geometry["y"]))
    # No click into the field first: the focus starts in 编辑框1.
    tool(env, "xdotool", "type", "--delay", "30", INPUT)
    time.sleep(0.5)
    screenshot(env, "typed")
    # Inside the button, clear of its edge and caption: the face, then lightened under the mouse.
    face_x, face_y = ctx["client_point"](68 + 6, 56 + 6)
    face = pixel(env, face_x, face_y)
    ctx["hover_button"]()
    time.sleep(0.5)
    hovered = pixel(env, face_x, face_y)
    screenshot(env, "hover")
    check(face is not None and hovered == lighten(face),
          "the face lightens under the mouse (%s -> %s)" % (face, hovered))
    label = lambda: region(env, *ctx["client_point"](48, 147), 136, 29)  # noqa: E731
    at_start = label()
    # A double click is one click: a second click would run the command nested and fetch twice.
    tool(env, "xdotool", "click", "--repeat", "2", "--delay", "120", "1")
    time.sleep(3.5)
    counting = label()
    screenshot(env, "counting")
    check(at_start is not None and counting is not None and counting != at_start,
          "the label changed during the wait")
    got = wait_for(lambda: program_requests(server), 40)
    check(bool(got), "the program's own GET arrived after the wait")
    text = wait_for(lambda: clipboard(env) == VIDEO and VIDEO, 10)
    check(text == VIDEO, "the clipboard holds the address (got %r)" % clipboard(env))
    if got:
        line, headers = got[0]
        print("program request:", line, headers, flush=True)
        check(line == PROGRAM_REQUEST_LINE, "request line %r" % line)
        names = [name.lower() for name, _ in headers]
        values = dict((name.lower(), value) for name, value in headers)
        check(values.get("user-agent") == PROGRAM_AGENT, "user agent")
        check(names.count("accept") == 1 and values.get("accept") == "*/*",
              "one Accept: */* header")
        check(values.get("host") == "127.0.0.1:%d" % server.server_port, "Host header")
        check(sorted(names) == ["accept", "host", "user-agent"],
              "no other headers (got %s)" % names)
        check(len(got) == 1, "one fetch per click (got %d)" % len(got))
    check(bool(browser_requests(server)), "the browser control sent its own GET")
    time.sleep(1.5)  # the tick after the one that showed 0
    done = label()
    screenshot(env, "done")
    check(done is not None and done not in (at_start, counting),
          "the label shows the status text after the countdown")
    ctx["press"]("Escape")
    code = ctx["wait_exit"](20)
    check(code == 0, "Esc ends the program with exit code 0 (got %r)" % code)


def case_close_during_wait(ctx):
    env, server = ctx["env"], ctx["server"]
    tool(env, "xdotool", "type", "--delay", "30", "http://v.test/x")
    ctx["press"]("Return")
    time.sleep(1.5)
    check(not server.requests, "Enter in 编辑框1 pressed nothing")
    # Tab cycles 编辑框1 -> 编辑框2 -> the button -> 编辑框1, Shift+Tab back to the button, where
    # Space clicks it. A hidden control in the cycle would swallow one of the steps.
    for key in ("Tab", "Tab", "Tab", "shift+Tab", "space"):
        ctx["press"](key)
        time.sleep(0.2)
    check(bool(wait_for(lambda: browser_requests(server), 8)),
          "Tab x3, Shift+Tab, Space pressed the button (the browser's GET arrived)")
    time.sleep(1.0)
    ctx["press"]("Escape")
    code = ctx["wait_exit"](20)
    check(code == 0, "closing during the wait ends the program with exit code 0 (got %r)" % code)
    check(not program_requests(server), "the interrupted command fetched nothing")


CASES = {"resolve": case_resolve, "close_during_wait": case_close_during_wait}


def case_fatal_error(args, env):
    """The error box of a fatal error: no owner, the title 错误, OK; then exit code -1 (255)."""
    probe = subprocess.Popen([args.wine, args.probe], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        box = wait_for(lambda: tool(env, "xdotool", "search", "--name", "^\u9519\u8bef$"), 60)
        check(bool(box), "the error box titled 错误 appeared")
        if box:
            time.sleep(0.5)
            screenshot(env, "fatal_error")
            tool(env, "xdotool", "key", "Return")
        try:
            code = probe.wait(timeout=20)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 255, "OK ends the process with exit code -1 (got %r)" % code)
    finally:
        if probe.poll() is None:
            probe.kill()
            probe.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES) + ["fatal_error"])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--cipher", required=True)
    parser.add_argument("--probe")
    parser.add_argument("--wine", required=True)
    args = parser.parse_args()
    if not os.environ.get("WINEPREFIX"):
        print("FAIL WINEPREFIX is not set (run scripts/test-wine.sh)")
        return 1

    server = start_fixture()
    xvfb, display = start_xvfb()
    env = dict(os.environ, DISPLAY=display, no_proxy="127.0.0.1,localhost",
               NO_PROXY="127.0.0.1,localhost")
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        env.pop(name, None)
    program = None
    try:
        exe = args.probe if args.case == "fatal_error" else args.exe
        prepare_prefix(args.wine, env, "tolvane-%s-%d" % (args.case, os.getpid()),
                       os.path.basename(exe))
        if args.case == "fatal_error":
            case_fatal_error(args, env)
            return finish()
        prefix = "http://127.0.0.1:%d/resolve?url=" % server.server_port
        env["TOLVANE_RESOLVER_CIPHER"] = encipher(args.wine, args.cipher, env, prefix)
        env["TOLVANE_RESOLVER_KEY"] = KEY

        program = subprocess.Popen([args.wine, args.exe], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        window = wait_for(lambda: tool(env, "xdotool", "search", "--name", "^Tolvane$"), 60)
        desktop = wait_for(lambda: tool(env, "xdotool", "search", "--name", " - Wine desktop$"),
                           10)
        if not window or not desktop:
            check(False, "the window appeared")
            return 1
        window = window.split()[0]
        desktop = desktop.split()[0]
        geometry = wait_for(lambda: (lambda g: g if g["state"] == "IsViewable" else None)(
            window_geometry(env, window)), 20)
        if not geometry:
            check(False, "the window was mapped")
            return 1
        # Wine gives the X input focus to the window itself; moving it to the desktop window
        # (xdotool windowfocus) would take the keyboard away from the program.
        time.sleep(1.0)  # the first paint and the focus settle

        def client_point(x, y):
            return (int(geometry["x"]) + CLIENT_OFFSET[0] + x,
                    int(geometry["y"]) + CLIENT_OFFSET[1] + y)

        def hover_button():
            tool(env, "xdotool", "mousemove", *map(str, client_point(*BUTTON_MIDDLE)))

        def click_button():
            hover_button()
            time.sleep(0.3)
            tool(env, "xdotool", "click", "1")

        def press(key):
            tool(env, "xdotool", "key", key)

        def wait_exit(seconds):
            try:
                return program.wait(timeout=seconds)
            except subprocess.TimeoutExpired:
                return None

        CASES[args.case]({"env": env, "server": server, "geometry": geometry,
                          "click_button": click_button, "hover_button": hover_button,
                          "client_point": client_point, "press": press, "wait_exit": wait_exit})
    finally:
        if program is not None and program.poll() is None:
            program.kill()
            program.wait()
        xvfb.terminate()
        xvfb.wait()
        server.shutdown()
    return finish()


def finish():
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
