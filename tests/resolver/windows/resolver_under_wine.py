#!/usr/bin/env python3
"""tolvane-resolver.exe under Wine against the loopback origin: the static corpus, the status
table and the guard's table, each row asked of the Windows build and, when it is given, of the
Linux build beside it, whose answers must be the same bytes.

  resolver_under_wine.py --exe tolvane-resolver.exe --wine /usr/lib/wine/wine64
                         --origin tests/support/origin.py [--linux build/bin/tolvane-resolver]

Prints one line per row and "N passed, M failed" last; exits 1 on any failure.
"""
import argparse
import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

# The answer page's markers, as the desktop program cuts the address out from between them.
MARK_START = ("  \t<hr />\r\n  \t<br />\r\n"
              "  <video id=\"my-video\" class=\"video-js\" controls preload=\"auto\"\r\n"
              "  poster=\"pl.png\" data-setup=\"{}\">\r\n    <source src=\"")
MARK_END = "\" type='video/mp4'>"
START_BOUND = 60  # seconds for a resolver under Wine to listen (a cold prefix is slow)


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--wine", default="")
    parser.add_argument("--origin", required=True)
    parser.add_argument("--linux", default="")
    parser.add_argument("--python", default="/usr/bin/python3")
    return parser.parse_args()


class Process:
    """A child whose stdout lines are read on a thread; its first "port N" or "listening on
    HOST:PORT" names its port."""

    def __init__(self, argv, what):
        self.what = what
        self.lines = []
        self.port = None
        self.ready = threading.Event()
        self.child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, start_new_session=True)
        self.stderr = []
        threading.Thread(target=self._read, args=(self.child.stdout, self.lines), daemon=True).start()
        threading.Thread(target=self._read, args=(self.child.stderr, self.stderr), daemon=True).start()

    def _read(self, stream, into):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            into.append(line)
            match = re.search(r"(?:^port |listening on 127\.0\.0\.1:)(\d+)", line)
            if match and self.port is None:
                self.port = int(match.group(1))
                self.ready.set()
        self.ready.set()

    def wait_port(self):
        self.ready.wait(START_BOUND)
        if self.port is None:
            raise RuntimeError(f"{self.what} did not start: " + " | ".join(self.stderr[-5:]))
        return self.port

    def stop(self):
        if self.child.poll() is None:
            try:
                os.killpg(self.child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.child.wait()


def send(port, raw):
    """Sends one raw request and gives (status, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as connection:
        connection.sendall(raw)
        data = b""
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    if b"transfer-encoding: chunked" in head.lower():
        body = unchunk(body)
    return status, body


def unchunk(body):
    out = b""
    while body:
        size_line, _, body = body.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            break
        out += body[:size]
        body = body[size + 2:]
    return out


def get(port, target):
    return send(port, f"GET {target} HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())


def cut(body):
    text = body.decode("utf-8", "replace")
    start = text.find(MARK_START)
    if start < 0:
        return ""
    rest = text[start + len(MARK_START):]
    end = rest.find(MARK_END)
    return rest[:end] if end >= 0 else ""


def quoted(address):
    return urllib.parse.quote(address, safe="")


def origin_count(origin_port, path):
    _, body = get(origin_port, "/__count?path=" + urllib.parse.quote(path))
    return int(body or b"0")


class Run:
    def __init__(self, args):
        self.args = args
        self.passed = 0
        self.failed = 0
        self.children = []

    def start(self, argv, what):
        process = Process(argv, what)
        self.children.append(process)
        return process

    def resolver(self, flags, windows=True):
        if windows:
            argv = ([self.args.wine] if self.args.wine else []) + [self.args.exe]
        else:
            argv = [self.args.linux]
        argv += ["--listen", "127.0.0.1:0", "--render", "never"] + flags
        return self.start(argv, "the Windows resolver" if windows else "the Linux resolver")

    def row(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"ok   {name}")
        else:
            self.failed += 1
            print(f"FAIL {name}: {detail}")
        sys.stdout.flush()

    def stop(self):
        for child in self.children:
            child.stop()


def corpus(run, origin, ports):
    """Pages and their answers: the media address the answer page carries, or the status."""
    o = lambda path: f"http://127.0.0.1:{origin}{path}"
    rows = [
        ("plain video", o("/video.html"), 200, o("/media/clip.mp4")),
        ("relative source", o("/relative/page.html"), 200, o("/relative/clip.mp4?a=1&b=2")),
        ("redirects followed", o("/redirect/3"), 200, o("/relative/clip.mp4?a=1&b=2")),
        ("frame", o("/frame.html"), 200, o("/media/inner.mp4")),
        ("gzip page", o("/gzip.html"), 200, o("/media/gzip.mp4")),
        ("deflate page", o("/deflate.html"), 200, o("/media/deflate.mp4")),
        ("gbk page", o("/gbk.html"), 200, o("/%E8%A7%86%E9%A2%91/%E7%89%87%E6%AE%B5.mp4")),
        ("shift_jis page", o("/sjis.html"), 200,
         o("/%E6%97%A5%E6%9C%AC/%E5%8B%95%E7%94%BB.mp4")),
        ("big5 page", o("/big5.html"), 200, o("/%E5%BD%B1%E7%89%87/%E4%BD%A0%E5%A5%BD.mp4")),
        ("windows-1251 page", o("/cp1251.html"), 200,
         o("/%D0%B2%D0%B8%D0%B4%D0%B5%D0%BE/%D0%BA%D0%BB%D0%B8%D0%BF.mp4")),
        ("non-ASCII page address", o("/%E8%A7%86%E9%A2%91.html"), 200, o("/media/clip.mp4")),
        ("quotes and spaces", o("/quote.html"), 200, o("/q/a%20b%22c'd%20%C3%BC.mp4?x=%221%22%27")),
        ("a gone candidate passed over", o("/gone-first.html"), 200, o("/small/clip.webm")),
        ("no media", o("/nomedia.html"), 422, ""),
        ("only candidate gone", o("/gone-only.html"), 422, ""),
        ("page missing", o("/missing"), 502, ""),
        ("too many redirects", o("/redirect/10"), 502, ""),
        ("redirect to ftp", o("/redirect-ftp"), 502, ""),
        ("gzip bomb", o("/bomb.html"), 502, ""),
        ("nothing listening", "http://127.0.0.1:1/", 502, ""),
    ]
    for name, page, status, media in rows:
        answers = [get(port, "/resolve?url=" + quoted(page)) for port in ports]
        got_status, body = answers[0]
        ok = got_status == status and cut(body) == media
        detail = f"status {got_status}, media {cut(body)!r}"
        if ok and len(answers) > 1:
            ok = answers[1] == answers[0]
            detail = "the Linux build answered otherwise: " + repr(answers[1][1][:200])
        run.row(f"corpus {name}", ok, detail)
    # The JSON answer, byte for byte, of the pages whose answers say more than an address.
    for name, page in [("details JSON", o("/details.html")), ("HLS variants JSON", o("/hls-variants.html")),
                       ("guarded media in a frame JSON", o("/embedding.html"))]:
        answers = [get(port, "/api/resolve?url=" + quoted(page)) for port in ports]
        ok = answers[0][0] == 200 and b'"media"' in answers[0][1]
        detail = answers[0][1][:300]
        if ok and len(answers) > 1:
            ok = answers[1] == answers[0]
            detail = f"Windows {answers[0][1]!r} Linux {answers[1][1]!r}"
        run.row(f"corpus {name}", ok, detail)


def statuses(run, origin, ports):
    o = lambda path: f"http://127.0.0.1:{origin}{path}"
    rows = [
        ("400 no address", b"GET /resolve HTTP/1.0\r\n\r\n", 400),
        ("400 ftp address", b"GET /resolve?url=ftp://127.0.0.1/x HTTP/1.0\r\n\r\n", 400),
        ("404 unknown path", b"GET /elsewhere HTTP/1.0\r\n\r\n", 404),
        ("405 POST", f"POST /resolve?url={quoted(o('/video.html'))} HTTP/1.0\r\n"
                     "Content-Length: 3\r\n\r\nabc".encode(), 405),
        ("414 address too long",
         f"GET /resolve?url={o('/' + 'a' * 8200)} HTTP/1.0\r\n\r\n".encode(), 414),
        ("421 another Host", b"GET /resolve?url=http://a.example/ HTTP/1.0\r\n"
                             b"Host: rebound.example\r\n\r\n", 421),
        ("422 no media", f"GET /resolve?url={quoted(o('/nomedia.html'))} HTTP/1.0\r\n\r\n".encode(), 422),
        ("502 upstream error", f"GET /resolve?url={quoted(o('/missing'))} HTTP/1.0\r\n\r\n".encode(), 502),
    ]
    for name, raw, status in rows:
        answers = [send(port, raw) for port in ports]
        ok = answers[0][0] == status
        detail = f"status {answers[0][0]}"
        if ok and len(answers) > 1:
            ok = answers[1][0] == answers[0][0] and cut(answers[1][1]) == cut(answers[0][1])
            detail = f"the Linux build answered {answers[1][0]}"
        run.row(f"status {name}", ok, detail)


def timeout_row(run, origin, both):
    impatient = [run.resolver(["--allow-private", "--timeout", "1"], windows=w) for w in both]
    ports = [p.wait_port() for p in impatient]
    page = f"http://127.0.0.1:{origin}/slow-twice.html?s=3"
    answers = [get(port, "/resolve?url=" + quoted(page)) for port in ports]
    run.row("status 504 past the deadline", all(a[0] == 504 for a in answers),
            f"statuses {[a[0] for a in answers]}")


def guard(run, origin, both):
    """The guard's table: what the service may not reach, refused before or at the connection
    and the origin reached 0 times."""
    rebind = f"rebind.test:{origin}:127.0.0.1"
    guarded = [run.resolver(["--resolve-host", rebind], windows=w) for w in both]
    ports = [p.wait_port() for p in guarded]
    rows = [
        ("loopback", f"http://127.0.0.1:{origin}/video.html"),
        ("loopback IPv6", f"http://[::1]:{origin}/video.html"),
        ("IPv4-mapped loopback", f"http://[::ffff:127.0.0.1]:{origin}/video.html"),
        ("localhost", f"http://localhost:{origin}/video.html"),
        ("private", "http://10.0.0.1/video.html"),
        ("link-local metadata", "http://169.254.169.254/latest/meta-data/"),
        ("unspecified", f"http://0.0.0.0:{origin}/video.html"),
        ("decimal loopback", f"http://2130706433:{origin}/video.html"),
        ("a name that resolves to loopback", f"http://rebind.test:{origin}/video.html"),
    ]
    before = origin_count(origin, "/video.html")
    for name, page in rows:
        statuses_seen = [get(port, "/resolve?url=" + quoted(page))[0] for port in ports]
        run.row(f"guard {name}", all(s == 403 for s in statuses_seen), f"statuses {statuses_seen}")
    reached = origin_count(origin, "/video.html") - before
    run.row("guard: the origin reached 0 times", reached == 0, f"reached {reached} times")


def refusals(run):
    """What the Windows build does not do, said on one line with a usage error's exit code."""
    argv = ([run.args.wine] if run.args.wine else []) + [run.args.exe, "--listen", "127.0.0.1:0",
                                                         "--redis", "redis://127.0.0.1:6379"]
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=START_BOUND)
    said = done.stderr.decode("utf-8", "replace")
    run.row("--redis refused", done.returncode == 2 and "--redis is not available on Windows" in said
            and said.count("\n") == 1, f"exit {done.returncode}, stderr {said!r}")


def main():
    args = parse_args()
    run = Run(args)
    try:
        origin = run.start([args.python, args.origin], "the origin").wait_port()
        both = [True] + ([False] if args.linux else [])
        open_ones = [run.resolver(["--allow-private"], windows=w) for w in both]
        ports = [p.wait_port() for p in open_ones]
        health = get(ports[0], "/healthz")[0]
        run.row("the Windows build answers /healthz", health == 200, f"status {health}")
        corpus(run, origin, ports)
        statuses(run, origin, ports)
        timeout_row(run, origin, both)
        guard(run, origin, both)
        refusals(run)
    except Exception as error:  # a start that failed, a connection refused: one failed row
        run.row("the run", False, repr(error))
    finally:
        run.stop()
    print(f"{run.passed} passed, {run.failed} failed")
    return 1 if run.failed else 0


if __name__ == "__main__":
    sys.exit(main())
