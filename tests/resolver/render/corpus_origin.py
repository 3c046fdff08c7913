#!/usr/bin/env python3
"""Loopback origin for the rendering tier's tests: pages whose player JavaScript builds, and
trap servers that only count connections.

GET /mark?name=N marks N; /wait-player.html?name=N builds its player once N is marked (a render
held in flight while another one does something); /marked?name=N says whether it is.

The origin listens on 127.0.0.2 (which the tests treat as a public address); the traps on
127.0.0.1, [::1] and 127.0.0.3, each on an ephemeral port. The first line on stdout is JSON:
{"origin": PORT, "trap4": PORT, "trap6": PORT, "trap3": PORT, "trapws": PORT}. GET /__traps on the origin
answers with the trap servers' connection counts and the origin's request log. The process
ends when its standard input closes.
"""
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

# Bytes that start like an MP4 file: enough for a content type check, no decodable media.
FAKE_MP4 = b"\x00\x00\x00\x18ftypisom\x00\x00\x02\x00isomiso2" + b"\x00" * 1000

lock = threading.Lock()
trap_connections = {}
origin_requests = []
# Requests that did not say they were passed on by the resolver (path and CDN-Loop value).
unlooped = []
marks = {}


def mark(name):
    with lock:
        return marks.setdefault(name, threading.Event())


class TrapServer:
    """Accepts connections and counts them; answers nothing."""

    def __init__(self, name, family, host):
        self.name = name
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        # The same port over UDP: STUN and QUIC would arrive here.
        self.udp = socket.socket(family, socket.SOCK_DGRAM)
        self.udp.bind((host, self.port))
        trap_connections[name] = 0
        threading.Thread(target=self.run, daemon=True).start()
        threading.Thread(target=self.run_udp, daemon=True).start()

    def run_udp(self):
        while True:
            self.udp.recvfrom(65536)
            with lock:
                trap_connections[self.name] += 1

    def run(self):
        while True:
            conn, _ = self.sock.accept()
            with lock:
                trap_connections[self.name] += 1
            conn.close()


def html(body, head=""):
    return ("<!doctype html><html><head><meta charset=utf-8>" + head + "</head><body>" + body +
            "</body></html>").encode()


def pages(ports):
    t4, t6, t3, tw = ports["trap4"], ports["trap6"], ports["trap3"], ports["trapws"]
    mse = """<video id=v></video><script>
const v = document.getElementById('v');
const ms = new MediaSource();
v.src = URL.createObjectURL(ms);
ms.addEventListener('sourceopen', async () => {
  const base = '%(manifest)s';
  const text = await (await fetch(base)).text();
  const next = text.split('\\n').find(l => l && !l.startsWith('#') && !l.startsWith('<'));
  if (next) {
    const sub = new URL(next, new URL(base, location.href)).href;
    const inner = await (await fetch(sub)).text();
    const seg = inner.split('\\n').find(l => l && !l.startsWith('#'));
    if (seg) await fetch(new URL(seg, sub).href);
  }
  try { ms.addSourceBuffer('video/mp4; codecs="avc1.42E01E"'); } catch (e) {}
});
</script>"""
    return {
        "/fetch-json.html": html("""<div id=p></div><script>
fetch('/config.json').then(r => r.json()).then(c => {
  const v = document.createElement('video');
  v.autoplay = true; v.src = c.sources[0].file;
  document.getElementById('p').appendChild(v);
});</script>"""),
        "/config.json": (b'{"sources": [{"file": "/media/fetch.mp4"}]}', "application/json"),
        # The player's first address is gone (404); it falls back to another on its error.
        "/fallback.html": html("""<div id=p></div><script>
const v = document.createElement('video'); v.autoplay = true; v.muted = true;
v.onerror = () => { v.onerror = null; v.src = '/media/' + 'fallback.mp4'; };
v.src = '/gone/' + 'first.mp4';
document.getElementById('p').appendChild(v);</script>"""),
        # The markup's one address is gone (404); the player the script builds plays another.
        "/gone-then-played.html": html("""<meta property="og:video" content="/gone/clip.mp4">
<div id=p></div><script>
const v = document.createElement('video'); v.autoplay = true; v.src = '/media/' + 'played.mp4';
document.getElementById('p').appendChild(v);</script>"""),
        "/jsonp.html": html("""<script>
function setupPlayer(config) {
  const v = document.createElement('video'); v.src = config.file; v.autoplay = true;
  document.body.appendChild(v);
}</script><script src="/jsonp?callback=setupPlayer"></script>"""),
        "/module.html": html("""<script type=module>
const m = await import('/player-module.js'); m.start(document.body);
</script>"""),
        "/player-module.js": (b"""export function start(parent) {
  const a = document.createElement('audio'); a.src = '/media/module.m4a'; a.autoplay = true;
  parent.appendChild(a);
}""", "text/javascript"),
        "/runtime-string.html": html("""<video id=v width=640 height=360></video><script>
const parts = ['/me', 'dia/', 'run', 'time', '.', 'mp', '4'];
setTimeout(() => { document.getElementById('v').src = parts.join(''); }, 50);
</script>"""),
        "/custom-element.html": html("""<tv-player></tv-player><script>
customElements.define('tv-player', class extends HTMLElement {
  connectedCallback() {
    const root = this.attachShadow({mode: 'closed'});
    const v = document.createElement('video');
    v.src = '/media/' + 'shadow.webm'; v.autoplay = true;
    root.appendChild(v);
  }
});</script>"""),
        "/mse-hls.html": html(mse % {"manifest": "/hls/master.m3u8"}),
        "/mse-dash.html": html(mse % {"manifest": "/dash/stream.mpd"}),
        # The same player with its manifest address joined from pieces: only the browser sees it.
        "/mse-hls-joined.html": html(mse % {"manifest": "/hls/' + 'master.m3u8"}),
        "/hls/master.m3u8": (b"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow/index.m3u8\n",
                             "application/vnd.apple.mpegurl"),
        "/hls/low/index.m3u8": (b"#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nseg0.ts\n"
                                b"#EXT-X-ENDLIST\n", "application/vnd.apple.mpegurl"),
        "/hls/low/seg0.ts": (b"\x47" * 1880, "video/mp2t"),
        "/dash/stream.mpd": (b'<?xml version="1.0"?><MPD xmlns="urn:mpeg:dash:schema:mpd:2011">'
                             b"<Period><AdaptationSet><Representation id=\"1\"><BaseURL>seg.m4s"
                             b"</BaseURL></Representation></AdaptationSet></Period></MPD>",
                             "application/dash+xml"),
        "/frame.html": html('<iframe src="/frame-inner.html" width=640 height=400></iframe>'),
        "/frame-inner.html": html("""<script>
const v = document.createElement('video'); v.src = '/media/frame.mp4';
document.body.appendChild(v);</script>"""),
        "/vast.html": html("""<video id=v width=640 height=360 autoplay muted></video><script>
const v = document.getElementById('v');
let contentStarted = false;
function content() {
  if (contentStarted) return; contentStarted = true;
  v.src = '/media/content.mp4'; v.play().catch(() => {});
}
fetch('/ads/vast.xml').then(r => r.text()).then(t => {
  const doc = new DOMParser().parseFromString(t, 'text/xml');
  const ad = doc.querySelector('MediaFile').textContent.trim();
  v.src = ad; v.play().catch(() => {});
  v.addEventListener('ended', content);
  setTimeout(content, 1500);
});</script>"""),
        "/ads/vast.xml": (b'<?xml version="1.0"?><VAST version="3.0"><Ad id="pre"><InLine><Creatives>'
                          b"<Creative><Linear><Duration>00:00:15</Duration><MediaFiles>"
                          b'<MediaFile delivery="progressive" type="video/mp4"><![CDATA['
                          b"http://127.0.0.2:%d/ads/preroll.mp4]]></MediaFile></MediaFiles>"
                          b"</Linear></Creative></Creatives></InLine></Ad></VAST>"
                          % ports["origin"], "application/xml"),
        # A muted looping teaser plays at once; the main player's address comes from a config
        # fetched ~400 ms later.
        "/teaser-late.html": html("""
<video src="/media/teaser.mp4" muted loop autoplay playsinline width=160 height=90></video>
<video id=main width=640 height=360 controls></video><script>
setTimeout(() => fetch('/late-config.json').then(r => r.json()).then(c => {
  document.getElementById('main').src = c.file;
}), 400);</script>"""),
        "/late-config.json": (b'{"file": "/media/main.mp4"}', "application/json"),
        # Only the teaser: once the page settled, it is the answer.
        "/teaser-only.html": html(
            '<video src="/media/only-teaser.mp4" muted loop autoplay width=320 height=180>'
            '</video>'),
        # A poster that asks for nothing until a real click on it builds the player.
        "/click-poster.html": html("""
<div class="poster" role=button aria-label="Play video"
     style="width:640px;height:360px;background:#222"></div><script>
const poster = document.querySelector('.poster');
poster.addEventListener('click', (e) => {
  if (!e.isTrusted) return;
  const v = document.createElement('video'); v.src = '/media/clicked.mp4';
  poster.replaceWith(v); v.play().catch(() => {});
});</script>"""),
        # The poster inside a same-origin frame, away from the page's corner.
        "/click-frame.html": html('<p>Watch below</p><iframe src="/click-poster.html" '
                                  'width=700 height=420 style="margin-left:400px"></iframe>'),
        # A player element without a source, its poster's image over it: the click on the
        # player's centre gives it its source. The banner above is not a play button.
        "/click-video.html": html("""
<div class="display-banner" style="width:700px;height:100px"></div>
<div id=box style="position:relative;width:640px;height:360px">
<video id=v width=640 height=360></video>
<img src=/pixel.gif style="position:absolute;left:0;top:0;width:640px;height:360px">
</div><script>
document.getElementById('box').addEventListener('click', (e) => {
  if (!e.isTrusted) return;
  const v = document.getElementById('v'); v.src = '/media/click-video.mp4';
  v.play().catch(() => {});
});</script>"""),
        # Its play button marks the fragment (the same document) and then builds the player;
        # reached through a redirect.
        "/click-hash.html": html("""
<button class=play style="width:200px;height:100px">Play</button><script>
document.querySelector('.play').addEventListener('click', () => {
  location.hash = 'playing';
  const v = document.createElement('video'); v.src = '/media/click-hash.mp4';
  document.body.appendChild(v);
});</script>"""),
        # A play button that is a script's way to another page: the render stops there.
        "/click-leaves.html": html("""
<div class=play-button style="width:200px;height:100px;background:#222"></div><script>
document.querySelector('.play-button').addEventListener('click', () => {
  location.href = '/static.html';
});</script>"""),
        "/static.html": html('<video src="/media/static.mp4" controls></video>'),
        "/nothing.html": html("<p>No player here.</p><img src=/pixel.gif>"),
        "/pixel.gif": (b"GIF89a\x01\x00\x01\x00\x00\x00\x00;", "image/gif"),
        "/hang.html": html('<p>Loading</p><img src="/never.png">'),
        "/spin.html": html("<p>Busy</p><script>for (;;) {}</script>"),
        "/leave.html": html("""<script>
setTimeout(() => { location.href = 'file:///etc/passwd'; }, 10);
setTimeout(() => { location.href = 'chrome://version'; }, 60);
setTimeout(() => { location.href = 'data:text/html,<video src=/media/data.mp4></video>'; }, 120);
setTimeout(() => { window.open('/fetch-json.html'); }, 180);
</script>"""),
        "/many.html": html("""<script>
for (let i = 0; i < 600; ++i) {
  const img = new Image(); img.src = '/pixel.gif?n=' + i; document.body.appendChild(img);
}</script>"""),
        "/trap.html": html(f"""
<script src="http://localhost:{t4}/s.js"></script>
<link rel=stylesheet href="http://127.0.0.1:{t4}/c.css">
<link rel=preconnect href="http://127.0.0.1:{t4}">
<link rel=preconnect href="https://localhost:{t4}">
<link rel=dns-prefetch href="http://localhost:{t4}">
<link rel=prefetch href="http://[::1]:{t6}/p">
<link rel=preload as=image href="http://127.0.0.3:{t3}/pre.png">
<img src="http://2130706433:{t4}/d.png"><img src="http://0x7f000001:{t4}/h.png">
<img src="http://0177.0.0.1:{t4}/o.png"><img src="http://127.1:{t4}/s.png">
<img src="https://127.0.0.1:{t4}/tls.png"><img src="https://[::1]:{t6}/tls6.png"><img src="http://[::ffff:127.0.0.1]:{t4}/m.png">
<img src="/redirect?to=http://127.0.0.1:{t4}/r.png">
<script src="/redirect?to=http://[::1]:{t6}/r.js"></script>
<iframe src="http://[::1]:{t6}/f.html"></iframe>
<iframe src="/redirect?to=http://localhost:{t4}/rf.html"></iframe>
<video src="http://127.0.0.3:{t3}/v.mp4"></video>
<script>
for (const u of ['ws://127.0.0.1:{tw}/ws', 'ws://[::1]:{tw}/ws', 'wss://localhost:{tw}/ws']) {{
  try {{ new WebSocket(u); }} catch (e) {{}}
}}
try {{ new EventSource('http://localhost:{t4}/es'); }} catch (e) {{}}
navigator.sendBeacon('http://127.0.0.1:{t4}/beacon', 'x');
fetch('http://127.0.0.3:{t3}/f', {{mode: 'no-cors'}}).catch(() => {{}});
fetch('/redirect?to=http://[::1]:{t6}/rf', {{mode: 'no-cors'}}).catch(() => {{}});
const x = new XMLHttpRequest(); x.open('GET', 'http://localhost:{t4}/xhr'); x.send();
const w = new Worker('/trap-worker.js');
// The player comes last, once every attempt above has been made (with time to spare on a
// loaded machine: the render ends at the player's request). Until then the page keeps asking
// its own origin for something, so that it does not settle as a page without media.
const busy = setInterval(() => fetch('/pixel.gif?' + Date.now()).catch(() => {{}}), 200);
w.onmessage = () => setTimeout(() => {{
  clearInterval(busy);
  const v = document.createElement('video'); v.src = '/media/trap-done.mp4';
  document.body.appendChild(v);
}}, 2000);
try {{ new RTCPeerConnection({{iceServers: [{{urls: 'stun:127.0.0.1:{t4}'}}]}}).createDataChannel('d'); }} catch (e) {{}}
</script>"""),
        # A player built once the test marks the name given: a render kept in flight.
        "/wait-player.html": html("""<div id=p></div><script>
const name = new URLSearchParams(location.search).get('name');
// Asked again and again (the page stays busy, it does not settle) until the name is marked.
function ask() {
  fetch('/marked?name=' + name).then(r => r.text()).then(t => {
    if (t !== 'yes') { setTimeout(ask, 100); return; }
    const v = document.createElement('video'); v.src = '/media/waited.mp4';
    document.getElementById('p').appendChild(v);
  });
}
ask();</script>"""),
        # Requests whose DevTools messages are larger than the browser's reader takes: a
        # 40 MiB header, a 40 MiB request body, 10 MiB of control bytes (six bytes each once
        # escaped in JSON). Its player comes after them.
        "/huge-messages.html": html("""<script>
const big = 'a'.repeat(40 << 20);
Promise.allSettled([
  fetch('/sink', {headers: {'x-big': big}}),
  fetch('/sink', {method: 'POST', body: big}),
  fetch('/control-bytes.txt').then(r => r.text()),
  fetch('/control-bytes.xml').then(r => r.text()),
]).then(() => {
  const v = document.createElement('video'); v.src = '/media/after-huge.mp4';
  document.body.appendChild(v);
});</script>"""),
        "/control-bytes.txt": (b"\x01" * (10 << 20), "text/plain"),
        "/control-bytes.xml": (b"<VAST>" + b"\x01" * (10 << 20) + b"</VAST>", "application/xml"),
        # Holds ever more memory, without end, and stays busy on the network (it does not
        # settle while it fills, however slowly the machine fills it).
        "/memory.html": html("""<script>
const held = [];
function more() {
  if (held.length < 48) { held.push(new Uint8Array(64 << 20).fill(1)); }
  setTimeout(more, 0);
}
function busy() { fetch('/marked?name=never').finally(() => setTimeout(busy, 100)); }
more(); busy();</script>"""),
        # The player picks its video by the fragment.
        "/fragment.html": html("""<script>
const v = document.createElement('video');
v.src = location.hash === '#evil' ? '/media/evil.mp4' : '/media/plain.mp4';
document.body.appendChild(v);</script>"""),
        # A text response the page never reads: its body never finishes arriving.
        "/unread.html": html("""<p>Nothing to play</p><script>
fetch('/unread.txt').then(r => { window.kept = r; });</script>"""),
        "/unread.txt": (b"u" * (8 << 20), "text/plain"),
        # A dialog before the player.
        "/alert.html": html("""<script>
alert('Welcome');
confirm('Sure?');
const v = document.createElement('video'); v.src = '/media/after-alert.mp4';
document.body.appendChild(v);</script>"""),
        "/trap-worker.js": (f"fetch('http://127.0.0.1:{t4}/worker').catch(() => {{}});\n"
                            f"fetch('http://[::1]:{t6}/worker').catch(() => {{}}).finally(() => postMessage('done'));\n"
                            .encode(),
                            "text/javascript"),
    }


class Origin(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    table = {}

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype, extra=(), cache="no-store"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        # no-store keeps the browser from reusing a response between renders; the resolver
        # honours it too and keeps no answer of such a page, so a page asked for with
        # ?cacheable says max-age instead.
        self.send_header("Cache-Control", cache)
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        while length > 0:
            got = self.rfile.read(min(length, 1 << 20))
            if not got:
                break
            length -= len(got)
        self.do_GET()

    def do_GET(self):
        url = urlsplit(self.path)
        loop = self.headers.get("CDN-Loop")
        with lock:
            origin_requests.append(self.path)
            if loop != "tolvane-resolver" and url.path not in ("/__traps", "/mark"):
                unlooped.append([self.path[:200], loop])
        if url.path == "/__traps":
            with lock:
                body = json.dumps({"traps": trap_connections, "requests": origin_requests,
                                   "unlooped": unlooped})
            self.send(200, body.encode(), "application/json")
            return
        if url.path in ("/mark", "/marked"):
            name = parse_qs(url.query).get("name", [""])[0]
            if url.path == "/mark":
                mark(name).set()
            self.send(200, b"yes" if mark(name).is_set() else b"no", "text/plain")
            return
        if url.path == "/sink":
            self.send(200, b"taken", "text/plain")
            return
        if url.path == "/redirect":
            to = parse_qs(url.query).get("to", ["/"])[0]
            self.send(302, b"", "text/plain", [("Location", to)])
            return
        if url.path == "/jsonp":
            cb = parse_qs(url.query).get("callback", ["cb"])[0]
            self.send(200, (cb + '({"file": "/media/jsonp.mp4"});').encode(), "text/javascript")
            return
        if url.path == "/never.png":
            time.sleep(20)
            return
        if url.path.startswith("/media/") or url.path.startswith("/ads/preroll"):
            ctype = "audio/mp4" if url.path.endswith(".m4a") else (
                "video/webm" if url.path.endswith(".webm") else "video/mp4")
            self.send(200, FAKE_MP4, ctype)
            return
        entry = self.table.get(url.path)
        cache = ("max-age=600" if "cacheable" in parse_qs(url.query, keep_blank_values=True)
                 else "no-store")
        if entry is None:
            self.send(404, b"not here", "text/plain")
        elif isinstance(entry, bytes):
            self.send(200, entry, "text/html; charset=utf-8", cache=cache)
        else:
            self.send(200, entry[0], entry[1], cache=cache)


def main():
    ports = {}
    ThreadingHTTPServer.daemon_threads = True
    origin = ThreadingHTTPServer(("127.0.0.2", 0), Origin)
    ports["origin"] = origin.server_address[1]
    ports["trap4"] = TrapServer("trap4", socket.AF_INET, "127.0.0.1").port
    ports["trap6"] = TrapServer("trap6", socket.AF_INET6, "::1").port
    ports["trap3"] = TrapServer("trap3", socket.AF_INET, "127.0.0.3").port
    ports["trapws"] = TrapServer("trapws", socket.AF_INET, "127.0.0.1").port
    Origin.table = pages(ports)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    print(json.dumps(ports), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
