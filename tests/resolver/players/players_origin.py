#!/usr/bin/env python3
"""Loopback origin of the player corpus: its pages, the players' bundles from the npm tree, and
the media ffmpeg made, each with its content type; media answer ranged GETs (206).

usage: players_origin.py PAGES NODE_MODULES MEDIA
  /lib/<package>/<file>  from NODE_MODULES
  /media/<file>          from MEDIA
  anything else          from PAGES
Listens on 127.0.0.2, ephemeral port; the first line on stdout is {"origin": PORT}. In text
files "{{ORIGIN}}" stands for http://127.0.0.2:PORT (a VAST document names absolute addresses).
A few configurations are answered late, as a slow player API would (DELAYS). /slow/<file> is
/media/<file> from an edge that sends its first 4 KiB at once and the rest 1.5 s later. The
process ends when its standard input closes.
"""
import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

PAGES, NODE_MODULES, MEDIA = (os.path.realpath(p) for p in sys.argv[1:4])

TYPES = {
    ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".mjs": "text/javascript",
    ".css": "text/css", ".json": "application/json", ".xml": "application/xml",
    ".svg": "image/svg+xml", ".png": "image/png", ".gif": "image/gif", ".vtt": "text/vtt",
    ".mp4": "video/mp4", ".webm": "video/webm", ".flv": "video/x-flv",
    ".m3u8": "application/vnd.apple.mpegurl", ".ts": "video/mp2t",
    ".mpd": "application/dash+xml", ".m4s": "video/iso.segment",
}
TEXT = (".html", ".json", ".xml", ".m3u8", ".mpd")
# The main player's configuration of the two-player page arrives after the teaser started.
DELAYS = {"/two-players/config.json": 0.4}
RANGE = re.compile(r"bytes=(\d*)-(\d*)$")

origin = ""
lock = threading.Lock()
requests_seen = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        # Each page is asked for once per run, and no render may reuse another's responses.
        self.send_header("Cache-Control", "no-store")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def resolve(self, path):
        for prefix, root in (("/lib/", NODE_MODULES), ("/media/", MEDIA)):
            if path.startswith(prefix):
                break
        else:
            prefix, root = "/", PAGES
        full = os.path.realpath(os.path.join(root, path[len(prefix):]))
        if os.path.isdir(full):
            full = os.path.join(full, "index.html")
        # Nothing outside the three trees, whatever the path's dots and links say.
        if not (full == root or full.startswith(root + os.sep)) or not os.path.isfile(full):
            return None
        return full

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        path = unquote(urlsplit(self.path).path)
        with lock:
            requests_seen.append(self.path)
        if path == "/__requests":
            with lock:
                body = json.dumps({"requests": requests_seen}).encode()
            self.send(200, body, "application/json")
            return
        if path in DELAYS:
            time.sleep(DELAYS[path])
        slow = path.startswith("/slow/")
        if slow:
            path = "/media/" + path[len("/slow/"):]
        full = self.resolve(path)
        if full is None:
            self.send(404, b"not here", "text/plain")
            return
        ext = os.path.splitext(full)[1].lower()
        ctype = TYPES.get(ext, "application/octet-stream")
        with open(full, "rb") as f:
            body = f.read()
        if ext in TEXT:
            body = body.replace(b"{{ORIGIN}}", origin.encode())
        if not path.startswith("/media/"):
            self.send(200, body, ctype)
            return
        extra = [("Accept-Ranges", "bytes")]
        wanted = self.headers.get("Range")
        if slow:
            self.send_response(200)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body[:4096])
            self.wfile.flush()
            time.sleep(1.5)
            try:
                self.wfile.write(body[4096:])
            except OSError:
                pass  # the page stopped reading
            return
        if wanted is None:
            self.send(200, body, ctype, extra)
            return
        m = RANGE.match(wanted.strip())
        size = len(body)
        # A header that is no single valid range is ignored (the whole file, as a server that
        # serves no multipart ranges answers); a valid one past the end is unsatisfiable.
        if not m or not (m.group(1) or m.group(2)) or (
                m.group(1) and m.group(2) and int(m.group(2)) < int(m.group(1))):
            self.send(200, body, ctype, extra)
            return
        if m.group(1):
            first = int(m.group(1))
            last = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
        else:  # a suffix: the last N bytes
            first, last = max(0, size - int(m.group(2))), size - 1
        if first >= size or last < first:
            self.send(416, b"", ctype, [("Content-Range", "bytes */%d" % size)])
            return
        self.send(206, body[first:last + 1], ctype,
                  extra + [("Content-Range", "bytes %d-%d/%d" % (first, last, size))])


def main():
    global origin
    ThreadingHTTPServer.daemon_threads = True
    server = ThreadingHTTPServer(("127.0.0.2", 0), Handler)
    origin = "http://127.0.0.2:%d" % server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"origin": server.server_address[1]}), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
