"""What the real-window tests of both programs share (tests/desktop/gui, tests/desktop/hostile
under GTK, tests/desktop/wine under Wine): the program's fixed texts and markers, the window's control places,
one check style (a failed check raises Fail, the case prints one PASS or FAIL line), polling
for a condition instead of sleeping, a display of the test's own, and a loopback resolver
that records every request.

Import it with the support folder on sys.path (from a folder two below tests/):

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
    import tolvane_harness as h
"""

import http.server
import os
import signal
import socket
import subprocess
import threading
import time

# ---- the program's fixed texts ----

START_MARKER = (b"  \t<hr />\r\n  \t<br />\r\n"
                b"  <video id=\"my-video\" class=\"video-js\" controls preload=\"auto\"\r\n"
                b"  poster=\"pl.png\" data-setup=\"{}\">\r\n    <source src=\"")
END_MARKER = (b"\" type='video/mp4'>\r\n"
              b"    <source src=\"MY_VIDEO.webm\" type='video/webm'>\r\n"
              b"    <p class=\"vjs-no-js\">")

LABEL_START = "by：Merrow"
LABEL_DONE = "状态------状态"
# What the label says once the countdown is over, when no address came out.
LABEL_PENDING = "正在获取地址"  # the countdown is over and the fetch still runs
OUTCOME = {
    "empty_input": "请先粘贴网址",
    "no_video": "未找到视频地址",
    "unreachable": "连不上解析服务",
    "no_answer": "解析服务无响应",
    "refused": "网址被拒绝",
    "rate_limited": "请求太频繁",
    "resolver_failed": "解析服务出错",
    "bad_settings": "解析设置有误",
    "unsafe_address": "视频地址不安全",
}
BUTTON_CAPTION = "获取地址"
PROGRAM_UA = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)"
RESOLVE_PATH = "/resolve?url="
# The bundled resolver's port, which the program's built-in settings name.
BUNDLED_PORT = 8720

# The visible controls' places in the client area: left, top, width, height.
CONTROLS = {
    "编辑框1": (17, 13, 192, 32),
    "超级按钮1": (68, 56, 80, 40),
    "编辑框2": (14, 109, 192, 32),
    "透明标签1": (48, 147, 136, 29),
}
WINDOW_SIZE = (225, 218)


def countdown(n):
    """What 透明标签1 shows with n seconds left."""
    return "剩余时间：%d秒" % n


def middle(name):
    """The middle of a visible control, in client coordinates."""
    left, top, width, height = CONTROLS[name]
    return left + width // 2, top + height // 2


def lighten(rgb):
    """The button's face under the mouse: each channel raised by the same d, at most 32."""
    d = min(32, *(255 - c for c in rgb))
    return tuple(c + d for c in rgb)


# What the page fetch percent-encodes in a request target: space, control bytes, bytes
# >= 0x80, and the characters below; "%" stays, so escapes already there stay.
UNSAFE = set(b' "<>\\^`{|}')


def request_target(text, encoding="gb18030"):
    """`text` as the request line carries it (the program's texts are GB18030)."""
    out = []
    for byte in text.encode(encoding):
        if byte < 0x20 or byte >= 0x7F or byte in UNSAFE:
            out.append("%%%02X" % byte)
        else:
            out.append(chr(byte))
    return "".join(out)


# ---- one check style ----

class Fail(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Fail(message)


def wait_for(predicate, timeout, what, step=0.05):
    """Polls `predicate` until it gives a true value, which it returns; Fail after `timeout`
    seconds."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            raise Fail("timed out after %s s waiting for %s" % (timeout, what))
        time.sleep(step)


def holds_for(predicate, seconds, what, step=0.05):
    """Polls `predicate` for `seconds`; Fail as soon as it is false. For what must not happen
    (a key that must press nothing), watched for as long as it would take to happen."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        check(predicate(), what)
        time.sleep(step)


def run_case(name, body):
    """Runs one case; prints "PASS name" or "FAIL name: why" and gives the exit code."""
    try:
        body()
    except Fail as failure:
        print("FAIL %s: %s" % (name, failure), flush=True)
        return 1
    print("PASS", name, flush=True)
    return 0


# ---- processes and displays ----

def die_with_parent():
    """For Popen's preexec_fn: the child gets SIGTERM when this script dies, however it dies
    (a time-out's SIGKILL included), so no display or program outlives a test."""
    import ctypes
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def start_xvfb(screen="1280x1024x24"):
    """An Xvfb display of the test's own; gives (process, ":N")."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", screen, "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        preexec_fn=die_with_parent)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        number = f.readline().strip()
    if not number:
        xvfb.kill()
        raise Fail("Xvfb gave no display number")
    return xvfb, ":" + number


def stop(processes):
    """Ends the processes, last started first."""
    for proc in reversed(processes):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


# ---- the loopback resolver ----

def resolver_page(video, before=b""):
    """A resolver page that frames `video` (text) between the two markers."""
    return (b"<html><body>\r\n" + before + START_MARKER + video.encode("ascii") + END_MARKER +
            b"no video</p>\r\n</video></body></html>\r\n")


class Recorder:
    """Every request the resolver saw: (request line, [(name, value), ...])."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.port = 0

    def add(self, line, headers):
        with self.lock:
            self.requests.append((line, headers))

    def all(self):
        with self.lock:
            return list(self.requests)

    def program_requests(self):
        """The program's own page fetches (its user agent)."""
        return [r for r in self.all() if dict(r[1]).get("User-Agent") == PROGRAM_UA]

    def browser_requests(self):
        """The hidden browser's loads of the resolver page (any other user agent)."""
        return [r for r in self.all()
                if r[0].startswith("GET " + RESOLVE_PATH) and
                dict(r[1]).get("User-Agent") != PROGRAM_UA]


# What page_for gives for a request the resolver holds open without a byte of answer.
HANG = object()


def start_resolver(page_for, routes=None):
    """A resolver on 127.0.0.1 with an ephemeral port: GET RESOLVE_PATH + param answers
    page_for(param): bytes (200), a (status, bytes) pair, or HANG (the connection is held open
    and silent until the server shuts down); a path in `routes` answers its (status,
    [(header, value)], body); anything else 404. Gives (server, recorder); recorder.port is the
    port."""
    routes = routes or {}
    recorder = Recorder()
    closing = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802 (the name http.server calls)
            recorder.add(self.requestline, list(self.headers.items()))
            status = 200
            if self.path.startswith(RESOLVE_PATH):
                body = page_for(self.path[len(RESOLVE_PATH):])
                if body is HANG:
                    closing.wait(300)
                    return
                if isinstance(body, tuple):
                    status, body = body
                self.send_response(status)
                self.send_header("Content-Type", "text/html")
            elif self.path in routes:
                status, headers, body = routes[self.path]
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
            else:
                body = b"<h1>not here</h1>"
                self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        def shutdown(self):
            closing.set()
            super().shutdown()

    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    recorder.port = server.server_address[1]
    return server, recorder


def closed_port():
    """A loopback port nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
