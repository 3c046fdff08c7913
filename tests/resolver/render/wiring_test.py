#!/usr/bin/env python3
"""The rendering tier inside tolvane-resolver: the command line's resolve, and /api/resolve with
its tier, its cache, and no browser for the pages the static tier answers.

usage: wiring_test.py RESOLVER CORPUS_ORIGIN CASE    (run inside in_netns.sh)
Prints "PASS CASE" or "FAIL CASE: why"; exit 0 or 1.
"""
import json
import os
import subprocess
import sys
import time
import urllib.parse
import urllib.request

RESOLVER, ORIGIN_SCRIPT, CASE = sys.argv[1], sys.argv[2], sys.argv[3]
PUBLIC = ["--treat-as-public", "127.0.0.2"]


class Fail(Exception):
    pass


def check(cond, msg):
    if not cond:
        raise Fail(msg)


def start_origin():
    proc = subprocess.Popen([sys.executable, ORIGIN_SCRIPT], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    ports = json.loads(proc.stdout.readline())
    return proc, "http://127.0.0.2:%d" % ports["origin"]


def origin_log(base):
    with urllib.request.urlopen(base + "/__traps", timeout=5) as r:
        return json.load(r)["requests"]


def browser_children(pid):
    """Chromium processes among the resolver's children."""
    names = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                for child in f.read().split():
                    with open("/proc/%s/comm" % child) as c:
                        names.append(c.read().strip())
        except OSError:
            pass
    return [n for n in names if "chrom" in n]


def case_command_line(base):
    run = lambda *pages, extra=(): subprocess.run(
        [RESOLVER, "resolve", *PUBLIC, *extra, *[base + p for p in pages]],
        capture_output=True, text=True, timeout=60)
    both = run("/static.html", "/fetch-json.html", "/mse-hls.html")
    check(both.returncode == 0, "exit %d: %s" % (both.returncode, both.stderr))
    # Several pages: each answer beside its page, in their order.
    check(both.stdout.split("\n") == [base + "/static.html\t" + base + "/media/static.mp4",
                                      base + "/fetch-json.html\t" + base + "/media/fetch.mp4",
                                      base + "/mse-hls.html\t" + base + "/hls/master.m3u8", ""],
          both.stdout)
    missing = run("/fetch-json.html", "/nothing.html")
    check(missing.returncode == 1, "exit %d for a page without media" % missing.returncode)
    check(missing.stdout == "%s/fetch-json.html\t%s/media/fetch.mp4\n%s/nothing.html\t\n"
          % (base, base, base), missing.stdout)
    check("/nothing.html: No video or audio" in missing.stderr, missing.stderr)
    never = run("/fetch-json.html", extra=("--render", "never"))
    check(never.returncode == 1 and never.stdout == "", "--render never still rendered")
    always = run("/static.html", extra=("--render", "always"))
    check(always.returncode == 0 and always.stdout == base + "/media/static.mp4\n",
          always.stdout + always.stderr)
    guarded = subprocess.run([RESOLVER, "resolve", base + "/fetch-json.html"],
                             capture_output=True, text=True, timeout=60)
    check(guarded.returncode == 1 and "private" in guarded.stderr, guarded.stderr)


class Skip(Exception):
    pass


def case_sandbox(base):
    """As root the browser runs without its sandbox and says so; as another user with it."""
    page = base + "/fetch-json.html"
    if os.geteuid() != 0:
        plain = subprocess.run([RESOLVER, "resolve", *PUBLIC, page], capture_output=True,
                               text=True, timeout=60)
        check(plain.returncode == 0 and "sandbox" not in plain.stderr, plain.stderr)
        return
    root = subprocess.run([RESOLVER, "resolve", *PUBLIC, page], capture_output=True, text=True,
                          timeout=60)
    check(root.returncode == 0, root.stderr)
    check(root.stderr.count("without its sandbox") == 1, root.stderr)
    if not os.path.exists("/usr/bin/setpriv"):
        raise Skip("no setpriv")
    nobody = subprocess.run(["/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                             "--clear-groups", RESOLVER, "resolve", *PUBLIC, page],
                            capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, HOME="/tmp"))
    if nobody.returncode in (126, 127) or "ermission denied" in nobody.stderr:
        raise Skip("the build is not readable by nobody")
    check(nobody.returncode == 0 and nobody.stdout == base + "/media/fetch.mp4\n",
          nobody.stdout + nobody.stderr)
    check("sandbox" not in nobody.stderr, nobody.stderr)


def case_server(base):
    proc = subprocess.Popen([RESOLVER, "--listen", "127.0.0.1:0", *PUBLIC], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        line = proc.stdout.readline()
        port = int(line.rsplit(":", 1)[1])

        def api(path):
            url = "http://127.0.0.1:%d/api/resolve?url=%s" % (
                port, urllib.parse.quote(base + path, safe=""))
            try:
                with urllib.request.urlopen(url, timeout=30) as r:
                    return r.status, json.load(r)
            except urllib.error.HTTPError as e:
                return e.code, json.load(e)

        status, answer = api("/static.html")
        check(status == 200 and answer.get("tier") == "static", answer)
        check(browser_children(proc.pid) == [], "a browser started for a static page")
        # A page that lets caches keep it (the corpus pages say no-store unless asked so).
        status, answer = api("/fetch-json.html?cacheable")
        check(status == 200 and answer.get("tier") == "rendered" and
              answer.get("form") == "rendered" and answer["media"] == base + "/media/fetch.mp4",
              answer)
        check(answer.get("page") == base + "/fetch-json.html?cacheable", answer)
        check(browser_children(proc.pid) != [], "no browser after a rendered page")
        status, again = api("/fetch-json.html?cacheable")
        check(status == 200 and again == answer, again)
        fetched = [r for r in origin_log(base) if r == "/fetch-json.html?cacheable"]
        check(len(fetched) == 2, "the page was fetched %d times: not cached" % len(fetched))
        # The same page saying no-store: its rendered answer is not kept either.
        for _ in range(2):
            status, plain = api("/fetch-json.html")
            check(status == 200 and plain["media"] == base + "/media/fetch.mp4", plain)
        fetched = [r for r in origin_log(base) if r == "/fetch-json.html"]
        check(len(fetched) == 4, "a no-store page was fetched %d times, not 4" % len(fetched))
        # A rendered manifest is asked what it is: its variants, and from its first variant's
        # playlist that it is not live.
        status, answer = api("/mse-hls-joined.html")
        check(status == 200 and answer.get("tier") == "rendered" and
              answer["candidates"][0].get("variants") == [{"bandwidth": 800000}] and
              answer["candidates"][0].get("live") is False and
              answer["candidates"][0].get("type") == "application/vnd.apple.mpegurl", answer)
        # The static tier's only candidate 404s: rendered, never the gone address.
        status, answer = api("/gone-then-played.html")
        check(status == 200 and answer.get("tier") == "rendered" and
              answer["media"] == base + "/media/played.mp4" and "/gone/" not in json.dumps(answer),
              answer)
        check("/gone/clip.mp4" in origin_log(base), "the gone candidate was not checked")
        status, answer = api("/nothing.html")
        check(status == 422 and answer.get("error") == "no-media", answer)
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def main():
    origin, base = start_origin()
    try:
        {"command_line": case_command_line, "server": case_server,
         "sandbox": case_sandbox}[CASE](base)
        print("PASS " + CASE)
        return 0
    except Skip as e:
        print("SKIP %s: %s" % (CASE, e))
        return 77
    except Fail as e:
        print("FAIL %s: %s" % (CASE, e))
        return 1
    finally:
        origin.stdin.close()
        origin.terminate()
        origin.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
