#!/usr/bin/python3
"""Opens the resolver's answer page in headless Chromium and checks that its video's current
source is the media address the page holds between the markers. Starts its own origin and
resolver on ephemeral loopback ports; talks to Chromium over --remote-debugging-pipe (file
descriptors 3 and 4), so no debugging port is opened. Exits 77 (skipped) without Chromium."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

SKIP = 77

# src attribute texts (as written in markup) whose addresses the resolver must serialize as the
# browser does: escapes, quotes, non-ASCII, IDNA, numeric hosts, dot segments, fragments.
TRICKY_SOURCES = [
    "/stall/a b&quot;c'd ü/%7e/../x.mp4?x=&quot;1&quot;'&amp;y=ü#frag ment",
    "//cdn.example/v.mp4",
    "HTTPS://Example.COM:443/A/./B/../c.mp4",
    "https://例子.测试/视频.mp4?q=值",
    "http://0x7f.1/v.mp4",
    "http://BÜCHER.example/v.mp4",
    "../x/%2e%2E/y.mp4",
    "v.mp4#t=5",
    "https://[::FFFF:127.0.0.1]:8443/v.mp4",
    "/p/a^b`c|d.mp4?q=`^|",
    "  /spaced\\back\\slash.mp4  ",
]


def start(argv):
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = child.stdout.readline().strip()
    return child, int(line.rsplit(":", 1)[-1].rsplit(" ", 1)[-1])


class Devtools:
    def __init__(self, chromium, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def place_fds():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                 "--remote-debugging-pipe", "--mute-audio", "about:blank"]
        if os.geteuid() == 0:
            flags.insert(0, "--no-sandbox")
        self.process = subprocess.Popen([chromium] + flags, preexec_fn=place_fds, pass_fds=(3, 4),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        while True:
            while b"\0" not in self.buffer:
                chunk = os.read(self.from_browser, 65536)
                if not chunk:
                    raise RuntimeError("chromium closed the debugging pipe")
                self.buffer += chunk
            raw, self.buffer = self.buffer.split(b"\0", 1)
            answer = json.loads(raw)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer["result"]

    def close(self):
        self.process.kill()
        self.process.wait()


def main():
    resolver_bin, origin_script = sys.argv[1], sys.argv[2]
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("chromium is not installed: skipped")
        return SKIP
    origin, origin_port = start([sys.executable, origin_script])
    # The sources name hosts no test reaches: what is compared is the address as written, so the
    # media check (which would drop them) is off.
    resolver, port = start([resolver_bin, "--listen", "127.0.0.1:0", "--allow-private",
                            "--render", "never", "--check-media", "off"])
    profile = tempfile.mkdtemp(prefix="tolvane-chromium-")
    browser = None
    try:
        page = f"http://127.0.0.1:{origin_port}/stall-page.html"
        answer = f"http://127.0.0.1:{port}/resolve?url={page}"
        body = urllib.request.urlopen(answer, timeout=30).read().decode()
        start_marker = '<source src="'
        media = body[body.index(start_marker) + len(start_marker):body.index("\" type='video/mp4'>")]
        want = f"http://127.0.0.1:{origin_port}/stall/clip.mp4?x=1&y=2"
        if media != want:
            print(f"answer holds {media!r}, wanted {want!r}")
            return 1
        browser = Devtools(chromium, profile)
        target = browser.call("Target.createTarget", {"url": answer})["targetId"]
        session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        expression = ("(() => { const v = document.querySelector('video');"
                      " return v ? v.currentSrc : ''; })()")
        current = ""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            result = browser.call("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                                  session)
            current = result.get("result", {}).get("value", "")
            if current:
                break
            time.sleep(0.2)
        failures = 0
        for src in TRICKY_SOURCES:
            echo = f"http://127.0.0.1:{origin_port}/echo.html?src={urllib.parse.quote(src)}"
            api = f"http://127.0.0.1:{port}/api/resolve?url={echo}"
            ours = json.loads(urllib.request.urlopen(api, timeout=30).read())["media"]
            tab = browser.call("Target.createTarget", {"url": echo})["targetId"]
            tab_session = browser.call("Target.attachToTarget",
                                       {"targetId": tab, "flatten": True})["sessionId"]
            theirs = ""
            for _ in range(100):
                theirs = browser.call("Runtime.evaluate", {
                    "expression": "(document.querySelector('video') || {}).src || ''",
                    "returnByValue": True}, tab_session)["result"].get("value", "")
                if theirs:
                    break
                time.sleep(0.05)
            browser.call("Target.closeTarget", {"targetId": tab})
            if ours != theirs:
                print(f"src {src!r}: resolver {ours!r}, chromium {theirs!r}")
                failures += 1
        print(f"{len(TRICKY_SOURCES) - failures} of {len(TRICKY_SOURCES)} sources serialized as chromium does")
        if failures:
            return 1
        poster = browser.call("Runtime.evaluate", {
            "expression": "document.querySelector('video').poster", "returnByValue": True}, session)
        print(f"currentSrc: {current}")
        print(f"poster: {poster['result']['value']}")
        if current != media:
            print(f"the video plays {current!r}, the page holds {media!r}")
            return 1
        if poster["result"]["value"] != f"http://127.0.0.1:{port}/pl.png":
            return 1
        png = urllib.request.urlopen(poster["result"]["value"], timeout=10)
        if png.headers["Content-Type"] != "image/png":
            return 1
        return 0
    finally:
        if browser:
            browser.close()
        for child in (resolver, origin):
            child.kill()
            child.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
