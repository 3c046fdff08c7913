#!/usr/bin/python3
"""Three tolvane-resolver instances with Redis behind nginx against one instance alone, in one
run, on loopback with one origin (tests/support/origin.py): uncached pages per second,
cached answers per second, p50/p99 latency (wrk, 256 connections), origin fetches per
distinct page when each page is asked by many connections at once, and each instance's RSS
before, under and after the load. A measurement: it prints, it asserts nothing. The rate
limit is off (--rate-limit 0): wrk is one client.

    bench_scale.py RESOLVER ORIGIN_SCRIPT [SECONDS]    (default 20: the whole run's load time)
"""

import os
import re
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "scale"))
import cluster as c  # noqa: E402

REPORT = r'''
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %.1f %.2f %.2f %d %d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1e3,
    latency:percentile(99) / 1e3, summary.requests,
    e.connect + e.read + e.write + e.status + e.timeout))
end
'''


def lua(work, name, body):
    path = os.path.join(work, name + ".lua")
    with open(path, "w") as f:
        f.write(body + REPORT)
    return path


def wrk(port, seconds, script, target="/healthz"):
    out = subprocess.run(["wrk", "-t4", "-c256", "-d%ds" % seconds, "--timeout", "30s", "-s",
                          script, "http://127.0.0.1:%d%s" % (port, target)],
                         capture_output=True, text=True).stdout
    match = re.search(r"RESULT (\S+) (\S+) (\S+) (\d+) (\d+)", out)
    if not match:
        return None
    rate, p50, p99, count, errors = match.groups()
    return float(rate), float(p50), float(p99), int(count), int(errors)


def run(tag, name, cluster, port, seconds, work):
    """`tag` tells the pages of one setup from another's."""
    origin = cluster.origin_port
    uncached = lua(work, tag + "-uncached", '''
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/resolve?url=http://127.0.0.1:%d/slow-%s-u-" .. n .. "-" .. math.random(1e9) .. "?s=0")
end
''' % (origin, tag))
    distinct = lua(work, tag + "-distinct", '''
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/resolve?url=http://127.0.0.1:%d/slow-%s-d-" .. (n %% 40) .. "?s=0.3")
end
''' % (origin, tag))
    cached_target = "/resolve?url=" + cluster.page("/slow-%s-cached?s=0" % tag)
    c.get(port, cached_target)
    cached = lua(work, tag + "-cached", "")
    phase = max(2, seconds // 3)
    rss = {"before": cluster.rss_kb()}
    samples = []

    def sample():
        time.sleep(phase / 2)
        samples.append(cluster.rss_kb())

    results = {}
    for label, script, target in (("uncached", uncached, "/"), ("cached", cached, cached_target),
                                  ("distinct", distinct, "/")):
        sampler = threading.Thread(target=sample)
        sampler.start()
        results[label] = wrk(port, phase, script, target)
        sampler.join()
        # The requests wrk left in work end before the next phase opens its 256 connections
        # (which would otherwise meet the server's share of connections per address).
        time.sleep(2)
    rss["under"] = [max(s[i] for s in samples) for i in range(len(cluster.instances))]
    time.sleep(2)
    rss["after"] = cluster.rss_kb()
    fetched = [cluster.fetches("/slow-%s-d-%d" % (tag, k)) for k in range(40)]
    print("== %s" % name)
    for label in ("uncached", "cached"):
        r = results[label]
        if r is None:
            print("  %-9s wrk gave no result" % label)
            continue
        print("  %-9s %8.0f answers/s  p50 %7.2f ms  p99 %8.2f ms  (%d requests, %d errors)"
              % ((label,) + r))
    asked = results["distinct"][3] if results["distinct"] else 0
    print("  distinct  40 pages asked %d times in all (each by many connections at once): "
          "%.2f origin fetches per page" % (asked, sum(fetched) / 40.0))
    for when in ("before", "under", "after"):
        print("  RSS %-6s %s" % (when, ", ".join("%d kB" % kb for kb in rss[when])))


def main():
    resolver, origin = sys.argv[1], sys.argv[2]
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    print("tolvane-resolver scale: loopback, 256 connections (wrk -t4), %ds of load per setup, "
          "%d cores" % (seconds, os.cpu_count()))
    with tempfile.TemporaryDirectory() as work:
        # nginx with as many workers as the load generator has threads, so that the proxy is
        # not the one thing measured; the lone instance once direct, once behind the same nginx.
        with c.Cluster(resolver, origin, instances=1, redis=False, rate_limit=0,
                       nginx_workers=4) as alone:
            run("alone", "one instance, no Redis, direct", alone, alone.instances[0][1], seconds, work)
            run("proxied", "one instance, no Redis, behind nginx", alone, alone.port, seconds, work)
        with c.Cluster(resolver, origin, instances=3, redis=True, rate_limit=0,
                       nginx_workers=4) as three:
            run("three", "three instances, one Redis, behind nginx (round robin)", three, three.port,
                seconds, work)


if __name__ == "__main__":
    main()
