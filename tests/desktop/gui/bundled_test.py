#!/usr/bin/python3
"""The program on its built-in settings with no resolver running: the first click starts the
bundled tolvane-resolver installed beside the program, and the address arrives; a second
program clicking at the same moment starts no second resolver, and its Chinese page address
(GB18030 in the program, UTF-8 at the site) resolves too.

Run as: in_netns.sh /usr/bin/python3 bundled_test.py --tolvane BIN --cipher BIN --resolver BIN
bundled_resolver. In a network namespace of its own the built-in port 127.0.0.1:8720 is free
and nothing the test starts can be reached from outside. The program is copied with its modules
into a folder of the test's own, beside a tolvane-resolver that runs the real one with
--allow-private, since the page it resolves is on loopback."""

import argparse
import http.server
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "support"))
sys.path.insert(0, here)
import gui_test as g  # noqa: E402
import tolvane_harness as h  # noqa: E402

# Paths as the site reads them, percent-decoded: the Chinese one in UTF-8, as a browser's address
# bar asks for it.
PAGES = {
    b"/watch.html": b"<html><body><video controls src=\"/media/clip.mp4\"></video></body></html>",
    "/视频.html".encode("utf-8"):
        b"<html><body><video controls src=\"/media/chinese.mp4\"></video></body></html>",
}


# The start of an MP4 file: the resolver checks that a page's video address answers with media
# before it answers it.
CLIP = b"\x00\x00\x00\x18ftypisom\x00\x00\x02\x00isomiso2" + b"\x00" * 1000


def start_origin():
    """Video pages on loopback, each with a player, and their clips; any other path is 404."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802
            path = urllib.parse.unquote_to_bytes(self.path)
            body, ctype = PAGES.get(path), "text/html"
            if body is None and path.startswith(b"/media/"):
                body, ctype = CLIP, "video/mp4"
            body, status = (body, 200) if body else (b"no", 404)
            self.send_response(status)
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


def answers(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def tagged(tag):
    """The resolvers this test started: the tolvane-resolver processes whose environment
    carries `tag` (their parse workers inherit it too)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if ("TOLVANE_TEST_TAG=" + tag).encode() in f.read().split(b"\0"):
                    with open("/proc/%s/cmdline" % pid, "rb") as c:
                        argv = c.read().split(b"\0")
                    if argv[0].endswith(b"/tolvane-resolver"):
                        found.append((int(pid), argv))
        except OSError:
            pass
    return found


def case_bundled_resolver(args):
    h.check(not answers(h.BUNDLED_PORT), "something already answers on the built-in port")
    folder = tempfile.mkdtemp(prefix="tolvane-bundled-")
    tag = uuid.uuid4().hex
    origin = start_origin()
    sessions = []
    try:
        built = os.path.dirname(os.path.realpath(args.tolvane))
        program = os.path.join(folder, "tolvane")
        shutil.copy2(args.tolvane, program)
        for module in ("libtolvane-webkit.so", "libtolvane-fetch.so"):
            shutil.copy2(os.path.join(built, module), folder)
        wrapper = os.path.join(folder, "tolvane-resolver")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nTOLVANE_TEST_TAG=%s exec %s --allow-private \"$@\"\n" %
                    (tag, os.path.realpath(args.resolver)))
        os.chmod(wrapper, 0o755)
        args.tolvane = program

        # The second program first, on a display of its own, read only through its clipboard;
        # the first is the one the accessibility checks find.
        second = g.Session(args, None, window_manager=False)
        sessions.append(second)
        first = g.Session(args, None)
        sessions.append(first)
        base = "http://127.0.0.1:%d" % origin.server_address[1]
        page, media = base + "/watch.html", base + "/media/clip.mp4"
        chinese, chinese_media = base + "/视频.html", base + "/media/chinese.mp4"
        for s, typed in ((first, page), (second, chinese)):
            s.set_clipboard("sentinel")
            s.click_input()
            s.type(typed)
        h.wait_for(lambda: first.text_of("编辑框1") == page, 10, "the address in the first")
        time.sleep(0.5)  # the second's typing has its own delay per key
        first.click_button()
        second.click_button()

        g.watch_label(first, h.LABEL_DONE, 40)
        h.check(first.text_of("编辑框2") == media, "编辑框2 %r" % first.text_of("编辑框2"))
        h.check(first.clipboard()[1] == media, "first clipboard %r" % first.clipboard()[1])
        h.wait_for(lambda: second.clipboard()[1] == chinese_media, 20,
                   "the Chinese page's address in the second (it has %r)" % second.clipboard()[1])

        started = tagged(tag)
        h.check(len(started) == 1, "resolvers started: %r" % started)
        pid, argv = started[0]
        h.check(argv[argv.index(b"--listen") + 1] == b"127.0.0.1:%d" % h.BUNDLED_PORT and
                b"--exit-after-idle" in argv, "the resolver's command line %r" % argv)
        for fd in (0, 1, 2):
            target = os.readlink("/proc/%d/fd/%d" % (pid, fd))
            h.check(target == "/dev/null", "the resolver's fd %d is %s" % (fd, target))

        # It belongs to no window: both programs end and it goes on answering.
        for s in (first, second):
            s.key("Escape")
            h.check(s.wait_exit(10) == 0, "exit code after Esc")
        h.check(answers(h.BUNDLED_PORT) and tagged(tag), "the resolver ended with the windows")
    finally:
        for pid, _ in tagged(tag):
            os.kill(pid, signal.SIGTERM)
        for s in reversed(sessions):
            s.close()
        origin.shutdown()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tolvane", required=True)
    parser.add_argument("--cipher", required=True)
    parser.add_argument("--resolver", required=True)
    parser.add_argument("case", choices=["bundled_resolver"])
    args = parser.parse_args()
    return h.run_case(args.case, lambda: case_bundled_resolver(args))


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
    if os.environ.get("TOLVANE_GUI_INNER") != "1":
        sys.exit(g.in_own_session())
    sys.exit(main())
