#!/usr/bin/python3
"""A page server on the address given (127.0.0.2 in the tests) that stands for a public site:
/video.html is a video page and /redirect?to=ADDRESS sends the client on to ADDRESS. Prints
"port N" once it listens. /frame?to=ADDRESS is a page whose one frame is ADDRESS."""

import http.server
import socketserver
import sys
import urllib.parse

MP4 = b"\0\0\0\x18ftypisom" + b"\0" * 64
PAGE = b'<html><body><video src="/media/clip.mp4"></video></body></html>'


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path == "/redirect":
            to = urllib.parse.parse_qs(query).get("to", ["/"])[0]
            self.send_response(302)
            self.send_header("Location", to)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path == "/frame":
            to = urllib.parse.parse_qs(query).get("to", ["/"])[0]
            body = f'<html><body><iframe src="{to}"></iframe></body></html>'.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if path.startswith("/media/"):
            # The page's video, as the resolver's media check reads its start.
            self.send_response(200)
            self.send_header("Content-Type", "video/mp4")
            self.send_header("Content-Length", str(len(MP4)))
            self.end_headers()
            self.wfile.write(MP4)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server((sys.argv[1], 0), Handler)
print(f"port {server.server_address[1]}", flush=True)
server.serve_forever()
