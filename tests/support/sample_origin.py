#!/usr/bin/python3
"""A sample video page on loopback, for trying Tolvane end to end without the internet.

    /usr/bin/python3 sample_origin.py [--port N]

Prints "port N" and then the page's address on stdout. /watch.html is a video page whose
player holds /media/sample.mp4; the media answers with a video/mp4 stub. Pair it with a
resolver started with --allow-private (the page is on loopback)."""

import argparse
import http.server
import socketserver

PAGE = b"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Sample clip</title>
<meta property="og:video" content="/media/sample.mp4"></head>
<body><h1>Sample clip</h1>
<video controls poster="/poster.jpg"><source src="/media/sample.mp4" type="video/mp4"></video>
</body></html>
"""
# The first box of an MP4 file: enough for anything that looks at the type.
STUB = b"\x00\x00\x00\x18ftypmp42\x00\x00\x00\x00mp42isom"


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path in ("/", "/watch.html"):
            body, ctype = PAGE, "text/html; charset=utf-8"
        elif path == "/media/sample.mp4":
            body, ctype = STUB, "video/mp4"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser(description="a sample video page on loopback")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    port = server.server_address[1]
    print(f"port {port}", flush=True)
    print(f"http://127.0.0.1:{port}/watch.html", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
