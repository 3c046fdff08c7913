#!/usr/bin/env python3
"""The resolver against pages built with the real web players: one tolvane-resolver (one
browser) answers /api/resolve for each page of the table, served by players_origin.py with the
players' published bundles and media ffmpeg made.

usage: players_test.py RESOLVER ORIGIN_SCRIPT PAGES NODE_MODULES MEDIA SLICE    (in in_netns.sh)
SLICE is "K/N": the K-th of N slices of the table (slices run side by side), or "all".
Prints a line per page (its answer, its tier, the milliseconds it took: printed, never judged),
then "PASS players SLICE" or "FAIL players SLICE: why"; exit 0, 1, or 77 when it cannot run.
"""
import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

RESOLVER, ORIGIN_SCRIPT, PAGES, NODE_MODULES, MEDIA, SLICE = sys.argv[1:7]

# page, library, embedding, expected media (under the origin), expected tier, and for a known
# fault outside the corpus's reach, why its wrong answer does not fail the run.
CORPUS = [
    ("videojs-setup", "video.js 8.24.1", "data-setup over <source>", "/media/clip.mp4",
     "static", None),
    ("hlsjs-config", "hls.js 1.7.4", "script, config fetched at run time",
     "/media/hls/master.m3u8", "rendered", None),
    ("shaka-joined", "shaka-player 5.2.12", "script, manifest joined from pieces",
     "/media/dash/manifest.mpd", "rendered", None),
    ("dashjs-plain", "dashjs 5.2.1", "data-dashjs-player <video src>",
     "/media/dash/manifest.mpd", "static", None),
    ("plyr-video", "plyr 3.8.4", "over a <video> with <source>", "/media/clip.webm", "static",
     None),
    ("mediaelement", "mediaelement 7.1.0", "MediaElementPlayer over a <video>",
     "/media/clip.mp4", "static", None),
    ("mpegts-flv", "mpegts.js 1.8.2", "MSE blob: source, FLV named from data-*",
     "/media/clip.flv", "rendered", None),
    ("mse-abort", "none (page script)", "MSE blob:, fetch aborted after its response",
     "/slow/clip.flv", "rendered", None),
    ("clappr-script", "@clappr/player 0.11.16", "new Clappr.Player({source})",
     "/media/hls/master.m3u8", "static", None),
    ("iframe-embed", "video.js 8.24.1", "iframe, inner player asks its API",
     "/media/hls/master.m3u8", "rendered", None),
    # The teaser is the only <video> with a source in the markup; the static tier does not
    # answer it while the main player waits for its script's source.
    ("two-players", "video.js 8.24.1", "muted loop teaser + main configured 400 ms late",
     "/media/clip.mp4", "rendered", None),
    ("click-poster", "plyr 3.8.4", "click-to-play poster, nothing before the click",
     "/media/clip.mp4", "rendered", None),
    ("preroll-ad", "video.js 8.24.1", "VAST pre-roll, then the content",
     "/media/clip.mp4", "rendered", None),
]
# The pages whose candidates are printed whole.
SHOW_CANDIDATES = ("hlsjs-config", "shaka-joined")


class Fail(Exception):
    pass


def slice_of(table, slice_):
    if slice_ == "all":
        return table
    k, n = (int(x) for x in slice_.split("/"))
    if not 1 <= k <= n:
        raise ValueError(slice_)
    return table[k - 1::n]


def start(cmd, **kw):
    return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **kw)


def ask(port, page):
    url = "http://127.0.0.1:%d/api/resolve?url=%s" % (port, urllib.parse.quote(page, safe=""))
    began = time.monotonic()
    try:
        with urllib.request.urlopen(url, timeout=60) as r:
            status, answer = r.status, json.load(r)
    except urllib.error.HTTPError as e:
        status, answer = e.code, json.load(e)
    return status, answer, (time.monotonic() - began) * 1000


def main():
    for tree in (PAGES, NODE_MODULES, MEDIA):
        if not os.path.isdir(tree):
            print("FAIL players %s: %s is missing (the fixtures did not run)" % (SLICE, tree))
            return 1
    try:
        rows = slice_of(CORPUS, SLICE)
    except ValueError:
        print("FAIL players %s: the slice is K/N with 1 <= K <= N, or all" % SLICE)
        return 2
    origin = start([sys.executable, ORIGIN_SCRIPT, PAGES, NODE_MODULES, MEDIA])
    resolver = None
    try:
        base = "http://127.0.0.2:%d" % json.loads(origin.stdout.readline())["origin"]
        resolver = start([RESOLVER, "--listen", "127.0.0.1:0", "--treat-as-public", "127.0.0.2"],
                         stderr=subprocess.DEVNULL)
        line = resolver.stdout.readline()
        if ":" not in line:
            print("FAIL players %s: the resolver did not start (%r)" % (SLICE, line))
            return 1
        port = int(line.rsplit(":", 1)[1])
        print("%-14s %-22s %-48s %-26s %-26s %-9s %6s  %s" % (
            "page", "library", "embedding", "expected", "answer", "tier", "ms", "result"))
        wrong, shown = [], []
        for page, library, embedding, media, tier, known in rows:
            status, answer, ms = ask(port, "%s/%s/" % (base, page))
            got = answer.get("media", "")
            got_tier = answer.get("tier", "")
            right = status == 200 and got == base + media and got_tier == tier
            if right:
                result = "ok (known failure no more)" if known else "ok"
            else:
                result = "KNOWN FAILURE: " + known if known else "WRONG"
            shown_answer = got[len(base):] if got.startswith(base) else (
                got or "%d %s" % (status, answer.get("error", "")))
            print("%-14s %-22s %-48s %-26s %-26s %-9s %6.0f  %s" % (
                page, library, embedding, media, shown_answer, got_tier or "-", ms, result),
                flush=True)
            if not right and not known:
                wrong.append("%s answered %s" % (page, json.dumps(answer)))
            if page in SHOW_CANDIDATES:
                shown.append((page, answer.get("candidates")))
        for page, candidates in shown:
            print("candidates of %s: %s" % (page, json.dumps(candidates, indent=1)))
        if wrong:
            print("FAIL players %s: %s" % (SLICE, "; ".join(wrong)))
            return 1
        print("PASS players " + SLICE)
        return 0
    finally:
        if resolver:
            resolver.terminate()
            resolver.wait(timeout=30)
        origin.stdin.close()
        origin.terminate()
        origin.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
