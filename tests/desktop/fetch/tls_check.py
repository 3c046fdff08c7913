#!/usr/bin/python3
"""The page fetch keeps certificate checks on: an https server on loopback whose certificate
no one signed gives the empty result, while the same server's answer arrives over plain http.

Usage: tls_check.py FETCH_PROBE
"""

import http.server
import os
import ssl
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import tolvane_harness as h  # noqa: E402


class Handler(http.server.BaseHTTPRequestHandler):
    requests = []

    def do_GET(self):
        Handler.requests.append(self.requestline)
        body = b"secret page"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve(tls_dir=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if tls_dir:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(tls_dir, "cert.pem"),
                                os.path.join(tls_dir, "key.pem"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def fetch(probe, address):
    return subprocess.run([probe, address], capture_output=True, timeout=60).stdout


def tls():
    probe = sys.argv[1]
    with tempfile.TemporaryDirectory() as tls_dir:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", os.path.join(tls_dir, "key.pem"),
                        "-out", os.path.join(tls_dir, "cert.pem")],
                       check=True, capture_output=True)
        plain = serve()
        secure = serve(tls_dir)
        try:
            got_plain = fetch(probe, "http://127.0.0.1:%d/" % plain.server_address[1])
            got_secure = fetch(probe, "https://127.0.0.1:%d/" % secure.server_address[1])
        finally:
            plain.shutdown()
            secure.shutdown()
    h.check(got_plain == b"secret page", "plain http gave %r" % got_plain)
    h.check(got_secure == b"", "an unsigned certificate was accepted: %r" % got_secure)
    h.check(len(Handler.requests) == 1, "requests past the TLS handshake: %r" % Handler.requests)


if __name__ == "__main__":
    sys.exit(h.run_case("tls", tls))
