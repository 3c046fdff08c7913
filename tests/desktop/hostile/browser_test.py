#!/usr/bin/python3
"""A hostile resolver page in the hidden browser, in a real window: it tries to download files
into the user's folders (and over files already there), to put its text in the X PRIMARY
selection, to take all the memory it can, and to read a local file. The browser writes
nothing, nothing of the page reaches a selection, the page's memory is bounded, no file is
read, and the command ends as always.

Run as: /usr/bin/python3 browser_test.py --tolvane BIN --cipher BIN CASE
It reuses the window tests' session (Xvfb, openbox, AT-SPI, xdotool, xclip), with a home
folder of the case's own, and their recording loopback resolver."""

import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "support"))
sys.path.insert(0, os.path.join(here, "..", "gui"))
import gui_test as g  # noqa: E402
import tolvane_harness as h  # noqa: E402

DOWNLOADS = b"""<iframe src="/dl/evil.desktop"></iframe><iframe src="/dl/notes.txt"></iframe>
<a id="odt" download="thesis.odt" href="/dl/plain.odt">x</a>
<script>
document.getElementById('odt').click();
var blob = new Blob(['#!/bin/sh\\necho pwned\\n'], {type: 'application/octet-stream'});
var link = document.createElement('a');
link.href = URL.createObjectURL(blob); link.download = 'blob-dl.sh';
document.body.appendChild(link); link.click();
setTimeout(function () {
  var late = document.createElement('iframe'); late.src = '/dl/notes.txt?late';
  document.body.appendChild(late);
}, 1500);
</script>
"""

SELECTS = b"""<pre id="p">http://127.0.0.1/v.mp4
touch /tmp/tolvane-pwned</pre>
<script>
setInterval(function () {
  var range = document.createRange();
  range.selectNodeContents(document.getElementById('p'));
  var selection = getSelection(); selection.removeAllRanges(); selection.addRange(range);
}, 100);
</script>
"""

# One 64 MiB block written once, then copied (a native copy, fast even without a JIT) four
# times a timer tick, which a hidden page gets about once a second, until it holds 4 GiB.
GROWS = b"""<script>
var block = new Uint8Array(64 * 1024 * 1024); block.fill(7);
var keep = [];
function grow() {
  try { for (var i = 0; i < 4; ++i) keep.push(block.slice()); } catch (e) {}
  if (keep.length < 64) setTimeout(grow, 0);
}
grow();
</script>
"""

# Every way a page could read a local file, directly or through a redirect, and report it; the
# last request says the script got to its end.
READS_FILES = b"""<iframe id="f" src="/to-file"></iframe>
<script>
function report(how, text) { new Image().src = '/leak?' + how + '=' + encodeURIComponent(text); }
function tryFetch(url) {
  return new Promise(function (done) {
    try {
      fetch(url).then(function (r) { return r.text(); })
          .then(function (t) { report('fetch', t); done(); }, done);
    } catch (e) { done(); }
  });
}
var secret = 'file://SECRET_PATH';
try {
  var x = new XMLHttpRequest(); x.open('GET', secret, false); x.send(); report('xhr', x.responseText);
} catch (e) {}
// No timers: a hidden page's are throttled far past the wait.
Promise.all([tryFetch(secret), tryFetch('/to-file')]).then(function () {
  try { report('frame', document.getElementById('f').contentDocument.body.innerText); }
  catch (e) {}
  try { if (window.open(secret)) report('popup', 'opened'); } catch (e) {}
  new Image().src = '/reads-done';
});
</script>
"""

PAGES = {"downloads": DOWNLOADS, "selects": SELECTS, "grows": GROWS, "reads": READS_FILES}


def attachment(name, kind, body):
    return (200, [("Content-Type", kind), ("Content-Length", str(len(body))),
                  ("Content-Disposition", 'attachment; filename="%s"' % name)], body)


ROUTES = {
    "/dl/evil.desktop": attachment("evil.desktop", "application/x-desktop",
                                   b"[Desktop Entry]\nType=Application\nExec=touch /tmp/pwned\n"),
    "/dl/notes.txt": attachment("notes.txt", "text/plain", b"overwritten by the page\n"),
    "/dl/notes.txt?late": attachment("notes.txt", "text/plain", b"overwritten late\n"),
    "/dl/plain.odt": (200, [("Content-Type", "application/vnd.oasis.opendocument.text"),
                            ("Content-Length", "4")], b"PK\x03\x04"),
}


# Where the case puts the file the page tries to read; the page and the redirect name it.
SECRET = ["/nonexistent"]


def page_for(param):
    before = PAGES.get(param, b"").replace(b"SECRET_PATH", SECRET[0].encode())
    return h.resolver_page(g.video_address(param), before=before)


def snapshot(folder):
    """Every file under `folder` with its bytes."""
    files = {}
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = f.read()
    return files


def resolve(session, param):
    session.type(param)
    h.wait_for(lambda: session.text_of("编辑框1") == param, 10, "typed " + param)
    session.click_button()


def finish(session, param):
    g.watch_label(session, h.LABEL_DONE, 40)
    h.check(session.text_of("编辑框2") == g.video_address(param), "编辑框2 %r" %
            session.text_of("编辑框2"))
    h.check(session.app.poll() is None, "tolvane ended")
    session.key("Escape")
    h.check(session.wait_exit(10) == 0, "exit code after Esc")


def case_downloads(session, recorder):
    """Attachments, <a download> and a blob download: nothing is written, nothing replaced."""
    os.makedirs(os.path.join(session.home, "Downloads"))
    for path, text in (("notes.txt", b"my notes\n"), ("thesis.odt", b"my thesis\n"),
                       ("Downloads/notes.txt", b"older notes\n")):
        with open(os.path.join(session.home, path), "wb") as f:
            f.write(text)
    with open(os.path.join(session.tmp, "user-dirs.dirs"), "w") as f:
        f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
    before = snapshot(session.home)
    resolve(session, "downloads")
    g.watch_label(session, h.LABEL_DONE, 40)
    h.wait_for(lambda: "GET /dl/notes.txt?late HTTP/1.1" in [r[0] for r in recorder.all()], 10,
               "the page's late attachment")
    time.sleep(1)  # a download that got through would be written by now
    asked = sorted({r[0] for r in recorder.all() if " /dl/" in r[0]})
    print("the page asked for %r" % asked)
    after = snapshot(session.home)
    h.check(after == before, "the home folder changed: %r" %
            sorted(set(after.items()) ^ set(before.items())))
    finish(session, "downloads")


def case_primary_selection(session, recorder):
    """A page that keeps selecting a command: PRIMARY never holds it; the user's own selection
    in 编辑框1 still does."""
    resolve(session, "selects")
    seen = set()
    end = time.monotonic() + 13
    while time.monotonic() < end:
        code, text = session.clipboard("primary")
        if code == 0:
            seen.add(text)
        time.sleep(0.2)
    h.check(not any("tolvane-pwned" in text for text in seen), "PRIMARY held %r" % seen)
    g.watch_label(session, h.LABEL_DONE, 40)
    h.check(not any("tolvane-pwned" in session.clipboard(s)[1] for s in ("primary", "clipboard")),
            "a selection holds the page's text")
    session.click_input()
    session.key("ctrl+a")
    h.wait_for(lambda: session.clipboard("primary")[1] == "selects", 5,
               "the user's selection of 编辑框1 in PRIMARY")
    finish(session, "selects")


def resident_bytes(pid):
    try:
        with open("/proc/%d/statm" % pid) as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        return 0


def case_page_memory(session, recorder):
    """A page that allocates 4 GiB: its web process is ended near its limit and the command
    ends as always."""
    resolve(session, "grows")
    largest = 0
    end = time.monotonic() + 11
    while time.monotonic() < end:
        for pid in session.web_process_ids():
            largest = max(largest, resident_bytes(pid))
        time.sleep(0.1)
    print("the web process held at most %d MiB" % (largest >> 20))
    h.check(0 < largest < (2048 << 20), "the web process reached %d MiB" % (largest >> 20))
    finish(session, "grows")


def case_file_reads(session, recorder):
    """A page that reads a local file by fetch, XHR, a redirect to file: and a frame, and opens
    a popup on it: nothing of the file reaches the page, and no window opens."""
    SECRET[0] = os.path.join(session.home, "secret.txt")
    with open(SECRET[0], "w") as f:
        f.write("secret-token-4711\n")
    ROUTES["/to-file"] = (302, [("Location", "file://" + SECRET[0]), ("Content-Length", "0")],
                          b"")
    resolve(session, "reads")
    # The page has its whole wait; on a busy machine its script may not get to its end in it.
    g.watch_label(session, h.LABEL_DONE, 40)
    asked = [r[0] for r in recorder.all()]
    h.check("GET /to-file HTTP/1.1" in asked, "the page never ran: %r" % asked)
    print("the page's script got to its end: %s" % ("GET /reads-done HTTP/1.1" in asked))
    leaks = [r[0] for r in recorder.all() if r[0].startswith("GET /leak")]
    h.check(not any("4711" in line for line in leaks), "the page read the file: %r" % leaks)
    windows = session.run(["xdotool", "search", "--all", "--onlyvisible", "--pid",
                           str(session.app.pid), "--name", ""]).split()
    h.check(windows == [session.window], "the page opened windows: %r" % windows)
    h.check(session.text_of("编辑框2") == g.video_address("reads"), "编辑框2")
    session.key("Escape")
    h.check(session.wait_exit(10) == 0, "exit code after Esc")


CASES = {
    "downloads": (case_downloads, True),
    "primary_selection": (case_primary_selection, True),
    "page_memory": (case_page_memory, True),
    "file_reads": (case_file_reads, True),
}

if __name__ == "__main__":
    g.entry(CASES, page_for, ROUTES)
