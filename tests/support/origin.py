#!/usr/bin/python3
"""A loopback origin for the resolver's service tests: video pages in the forms, encodings and
charsets the resolver must read, redirects, slow and failing answers. Prints "port N" on its
first line, counts the requests per path (GET /__count?path=/x), the most requests it
served at once (GET /__max) and the Range and Referer of a path's last request (GET
/__heads?path=/x, one a line). Any media file name it has no route for is a small file of its
kind, served in part when asked for a range, as the resolver's media check asks."""

import brotli
import gzip
import http.server
import socketserver
import sys
import threading
import time
import urllib.parse
import zlib

counts = {}
heads = {}  # path: the Range and Referer of its last request
lock = threading.Lock()
running = 0
most = 0


def video_page(src, charset="utf-8"):
    return (f'<!DOCTYPE html><html><head><meta charset="{charset}"><title>clip</title></head>'
            f'<body><h1>A clip</h1><video controls><source src="{src}" type="video/mp4">'
            f'</video></body></html>')


PAGES = {
    "/video.html": ("text/html", video_page("/media/clip.mp4").encode()),
    "/relative/page.html": ("text/html", b'<video><source src="clip.webm">'
                            b'<source src="clip.mp4?a=1&amp;b=2" type="video/mp4"></video>'),
    "/stall-page.html": ("text/html", video_page("/stall/clip.mp4?x=1&y=2").encode()),
    "/nomedia.html": ("text/html", b"<html><body><p>No video here.<img src=x.jpg></p></body></html>"),
    # A page that says what its video is, with a signed address (until 2100) and a stream.
    "/details.html": ("text/html", b'<title>ignored</title>'
                      b'<meta property="og:video" content="/media/og.m3u8">'
                      b'<script type="application/ld+json">{"@type":"VideoObject",'
                      b'"name":"A \\"quoted\\" <clip> \\u00e9","thumbnailUrl":"/thumbs/a.jpg",'
                      b'"duration":"PT2M5S"}</script>'
                      b'<video controls src="/media/clip.mp4?Expires=4102444800&amp;Signature=x">'
                      b'</video>'),
    "/frame.html": ("text/html", b'<p>embedded:</p><iframe src="/inner.html"></iframe>'),
    "/inner.html": ("text/html", video_page("/media/inner.mp4").encode()),
    "/media-frame.html": ("text/html", b'<iframe src="/media/framed.mp4"></iframe>'),
    "/live.txt": ("text/plain", b"#EXTM3U\n#EXT-X-VERSION:3\n#EXTINF:4,\nseg0.ts\n"),
    "/manifest.mpd": ("application/dash+xml", b'<?xml version="1.0"?><MPD></MPD>'),
    "/big.html": ("text/html", b"<p>" + b"x" * 2_000_000 + b"</p>" + video_page("/m.mp4").encode()),
    # A page whose name is Chinese, as a UTF-8 origin names it: any other spelling is a 404.
    "/视频.html": ("text/html", video_page("/media/clip.mp4").encode()),
    # The first candidate is gone; the second is a small WebM served with ranges.
    "/gone-first.html": ("text/html", b'<meta property="og:video" content="/small/clip.webm">'
                         b'<video controls src="/gone/clip.mp4"></video>'),
    # Media whose host refuses hot-linking (a request without the page's Referer is a 403),
    # and one that also wants the session cookie the page set.
    "/guarded.html": ("text/html", video_page("/guarded/clip.webm").encode()),
    "/embedding.html": ("text/html", b'<h1>A clip</h1><iframe src="/embed/player.html"></iframe>'),
    # Streams whose manifests say their variants.
    "/hls-variants.html": ("text/html", b'<video controls src="/streams/master.m3u8"></video>'),
    "/dash-live.html": ("text/html", b'<video controls src="/streams/live.mpd"></video>'),
    # The one candidate is gone: no answer, never the gone address.
    "/gone-only.html": ("text/html", video_page("/gone/only.mp4").encode()),
    "/quote.html": ("text/html", '<video src="/q/a b&quot;c&#x27;d ü.mp4?x=&quot;1&quot;\'"></video>'.encode()),
}

CHARSET_PAGES = {
    # path: (header charset or None, page charset label, python codec, src)
    "/gbk.html": (None, "gbk", "gbk", "/视频/片段.mp4"),
    "/sjis.html": ("Shift_JIS", "x-unknown", "shift_jis", "/日本/動画.mp4"),
    "/big5.html": (None, "big5", "big5", "/影片/你好.mp4"),
    "/cp1251.html": ("windows-1251", "windows-1251", "cp1251", "/видео/клип.mp4"),
}


bomb = []


# A small file of each kind, by extension: the first bytes that show what it is, then padding.
SMALL_MEDIA = {
    ".m3u8": ("application/vnd.apple.mpegurl", b"#EXTM3U\n#EXT-X-VERSION:3\n#EXTINF:4,\nseg0.ts\n"),
    ".mpd": ("application/dash+xml", b'<?xml version="1.0"?><MPD xmlns="urn:mpeg:dash:schema:mpd:2011"></MPD>'),
    ".webm": ("video/webm", b"\x1a\x45\xdf\xa3" + b"\0" * 3000),
}
STREAMS = {
    "/streams/master.m3u8": ("application/vnd.apple.mpegurl", b"#EXTM3U\n"
                             b"#EXT-X-STREAM-INF:BANDWIDTH=600000,RESOLUTION=426x240,"
                             b"CODECS=\"avc1.42c015,mp4a.40.2\"\nlow.m3u8\n"
                             b"#EXT-X-STREAM-INF:BANDWIDTH=2400000,RESOLUTION=1280x720,"
                             b"CODECS=\"avc1.64001f,mp4a.40.2\"\nhigh.m3u8\n"),
    "/streams/low.m3u8": ("application/vnd.apple.mpegurl", b"#EXTM3U\n#EXT-X-TARGETDURATION:4\n"
                          b"#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:4,\nlow0.ts\n#EXT-X-ENDLIST\n"),
    "/streams/live.mpd": ("application/dash+xml", b'<?xml version="1.0"?>'
                          b'<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="dynamic"><Period>'
                          b'<AdaptationSet mimeType="video/mp4" codecs="avc1.4d401f">'
                          b'<Representation id="v" bandwidth="1000000" width="854" height="480"/>'
                          b'</AdaptationSet></Period></MPD>'),
}
SMALL_MP4 = ("video/mp4", b"\0\0\0\x18ftypisom" + b"\0" * 3000)
MEDIA_EXTENSIONS = (".mp4", ".m4v", ".m4a", ".mov", ".webm", ".mkv", ".m3u8", ".mpd", ".ts",
                    ".mp3", ".aac", ".ogg", ".ogv", ".flv")


def small_media(path):
    for ext, media in SMALL_MEDIA.items():
        if path.lower().endswith(ext):
            return media
    return SMALL_MP4


def gzip_bomb():
    """64 MiB of markup in 64 KiB of gzip: the page cap counts decoded bytes."""
    with lock:
        if not bomb:
            bomb.append(gzip.compress(b"<p>" + b" " * (64 << 20), compresslevel=9))
    return bomb[0]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, ctype, body, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        global running, most
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        query = urllib.parse.parse_qs(url.query)
        if path == "/__count":
            with lock:
                n = counts.get(query.get("path", [""])[0], 0)
            return self.send(200, "text/plain", str(n).encode())
        if path == "/__max":
            return self.send(200, "text/plain", str(most).encode())
        if path == "/__heads":
            with lock:
                seen = heads.get(query.get("path", [""])[0], ("", ""))
            return self.send(200, "text/plain", "\n".join(seen).encode())
        with lock:
            counts[path] = counts.get(path, 0) + 1
            heads[path] = (self.headers.get("Range", ""), self.headers.get("Referer", ""))
            running += 1
            most = max(most, running)
        try:
            self.route(path, query)
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            with lock:
                running -= 1

    def route(self, path, query):
        if path in PAGES:
            ctype, body = PAGES[path]
            return self.send(200, ctype, body)
        if path == "/jsonld.html":
            # An absolute contentUrl, on this origin, where the media check finds it.
            here = self.headers.get("Host", "")
            return self.send(200, "text/html",
                             (f'<script type="application/ld+json">{{"@type":"VideoObject",'
                              f'"contentUrl":"http://{here}/media/ld.mp4"}}</script>').encode())
        if path == "/no-store.html":
            # Cache-Control in two headers: the service reads them all.
            return self.send(200, "text/html", video_page("/media/clip.mp4").encode(),
                             [("Cache-Control", "private"), ("Cache-Control", "no-store")])
        if path == "/expired.html":
            # A signed address that stopped working at the epoch's first second.
            return self.send(200, "text/html",
                             video_page("/media/clip.mp4?Expires=1&Signature=x").encode())
        if path == "/cookie.html":
            return self.send(200, "text/html", video_page("/cookied/clip.webm").encode(),
                             [("Set-Cookie", "sid=42; Path=/; HttpOnly"),
                              ("Set-Cookie", "bad name=x"), ("Set-Cookie", "lang=en")])
        if path == "/embed/player.html":
            # Another site's player in a frame: its media wants the player's page as the
            # Referer and the cookie the player's page set, as the player's own requests have.
            return self.send(200, "text/html", video_page("/embed-guarded/clip.webm").encode(),
                             [("Set-Cookie", "player=7; Path=/")])
        if path.startswith("/embed-guarded/"):
            here = "http://" + self.headers.get("Host", "") + "/embed/player.html"
            if self.headers.get("Referer") != here or self.headers.get("Cookie") != "player=7":
                return self.send(403, "text/html", b"<h1>No hot-linking</h1>")
            return self.send_media(*small_media(path))
        if path.startswith(("/guarded/", "/cookied/")):
            page = "/guarded.html" if path.startswith("/guarded/") else "/cookie.html"
            here = "http://" + self.headers.get("Host", "") + page
            cookie_ok = path.startswith("/guarded/") or self.headers.get("Cookie") == "sid=42; lang=en"
            if self.headers.get("Referer") != here or not cookie_ok:
                return self.send(403, "text/html", b"<h1>No hot-linking</h1>")
            return self.send_media(*small_media(path))
        if path in STREAMS:
            return self.send_media(*STREAMS[path])
        if path == "/echo.html":
            # A page whose one video has the given src attribute text, as written in markup.
            src = query.get("src", [""])[0]
            return self.send(200, "text/html; charset=utf-8",
                             f'<video src="{src}"></video>'.encode())
        if path in CHARSET_PAGES:
            header, label, codec, src = CHARSET_PAGES[path]
            ctype = "text/html" + (f"; charset={header}" if header else "")
            return self.send(200, ctype, video_page(src, label).encode(codec))
        if path.startswith("/redirect/"):
            n = int(path.rsplit("/", 1)[1])
            target = "/relative/page.html" if n == 0 else f"/redirect/{n - 1}"
            return self.send(302, "text/html", b"moved", [("Location", target)])
        if path == "/redirect-ftp":
            return self.send(302, "text/html", b"moved", [("Location", "ftp://127.0.0.1/x")])
        if path == "/bomb.html":
            return self.send(200, "text/html", gzip_bomb(), [("Content-Encoding", "gzip")])
        if path in ("/gzip.html", "/deflate.html", "/br.html"):
            raw = video_page("/media/" + path[1:].split(".")[0] + ".mp4").encode()
            coding = path[1:].split(".")[0]
            body = {"gzip": gzip.compress, "deflate": zlib.compress, "br": brotli.compress}[coding](raw)
            return self.send(200, "text/html", body, [("Content-Encoding", coding)])
        if path == "/bigsrc.html":
            # A page whose one video address is n bytes long (k tells pages apart).
            n = int(query.get("n", ["1000"])[0])
            src = "/media/" + "a" * max(0, n - 11) + ".mp4"
            return self.send(200, "text/html", f'<video src="{src}"></video>'.encode())
        if path.startswith("/slow"):
            time.sleep(float(query.get("s", ["1"])[0]))
            return self.send(200, "text/html", video_page("/media/slow.mp4").encode())
        if path == "/missing":
            return self.send(404, "text/html", b"<h1>Not found</h1><video src=/404.mp4></video>")
        if path.startswith("/stall/"):
            if self.headers.get("Range", "") == "bytes=0-2047":
                # The resolver's media check reads the start; a player's request stalls.
                return self.send_media(*small_media(path))
            # Media that never arrives: a browser keeps this source as its current one.
            self.send_response(200)
            self.send_header("Content-Type", "video/mp4")
            self.send_header("Content-Length", str(1 << 30))
            self.end_headers()
            self.wfile.flush()
            time.sleep(60)
            return None
        if path.startswith("/media/"):
            # A long video: the resolver must stop reading once it sees what this is.
            self.send_response(200)
            self.send_header("Content-Type", "video/mp4")
            self.send_header("Content-Length", str(1 << 30))
            self.end_headers()
            chunk = b"\0" * 65536
            for _ in range(1 << 14):
                self.wfile.write(chunk)
            return None
        if path.startswith("/gone/"):
            return self.send(404, "text/html", b"<h1>Gone</h1>")
        if path.lower().endswith(MEDIA_EXTENSIONS):
            return self.send_media(*small_media(path))
        return self.send(404, "text/plain", b"no such page")

    def send_media(self, ctype, body):
        """The whole file, or with "Range: bytes=A-B" that part of it (206)."""
        wanted = self.headers.get("Range", "")
        if wanted.startswith("bytes=") and "," not in wanted:
            first, _, last = wanted[6:].partition("-")
            if first.isdigit() and int(first) < len(body):
                end = min(int(last), len(body) - 1) if last.isdigit() else len(body) - 1
                part = body[int(first):end + 1]
                return self.send(206, ctype, part,
                                 [("Content-Range", f"bytes {first}-{end}/{len(body)}")])
        return self.send(200, ctype, body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
