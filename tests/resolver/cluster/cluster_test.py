#!/usr/bin/python3
"""Three tolvane-resolver instances behind nginx (round robin) with one Redis and one loopback
origin: a page costs the origin one fetch however the requests for it are spread; Redis
killed during a load run fails no request, and sharing comes back with it; the rate limit
holds across the instances. One case per run, one PASS or FAIL line:

    cluster_test.py RESOLVER ORIGIN_SCRIPT CASE
"""

import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cluster as c  # noqa: E402
from cluster import h  # noqa: E402


def one_fetch_per_page(resolver, origin):
    with c.Cluster(resolver, origin) as cluster:
        # The desktop program's two requests for one click, landing on two instances.
        for _ in range(2):
            status, _, body = cluster.resolve("/slow-twice?s=0.3", client="198.51.100.1")
            h.check(status == 200 and b"/media/slow.mp4" in body, "status %d" % status)
        h.check(cluster.fetches("/slow-twice") == 1,
                "two requests in a row cost %d fetches" % cluster.fetches("/slow-twice"))
        # Each instance's line names the client nginx vouched for; the second says where its
        # answer came from.
        def twice():
            lines = [line.split() for line in cluster.log_lines()
                     if " 198.51.100.1 200 " in line and " /resolve " in line]
            return lines if len(lines) == 2 else None
        lines = h.wait_for(twice, 10, "both request lines in the logs")
        h.check(sorted(line[4] for line in lines) == ["miss", "redis"],
                "cache columns %s" % [line[4] for line in lines])
        # Twenty at once, spread over the three.
        results = []
        barrier = threading.Barrier(20)

        def ask(n):
            barrier.wait()
            results.append(cluster.resolve("/slow-burst?s=0.5", client="198.51.100.%d" % (n + 2)))

        threads = [threading.Thread(target=ask, args=(n,)) for n in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        statuses = sorted(r[0] for r in results)
        h.check(statuses == [200] * 20, "statuses %s" % statuses)
        h.check(cluster.fetches("/slow-burst") == 1,
                "twenty at once cost %d fetches" % cluster.fetches("/slow-burst"))
        # Every instance took part, and one of them counts the others' waits.
        waits = sum(cluster.metric(port, 'tolvane_resolver_shared_waits_total{scope="cluster"}')
                    or 0 for _, port in cluster.instances)
        h.check(waits >= 1, "no instance waited for another's answer")
        # The shipped nginx block lets the machine itself read the metrics through it.
        status, _, body = c.get(cluster.port, "/metrics")
        h.check(status == 200 and b"tolvane_resolver_requests_total" in body,
                "/metrics through nginx: status %d" % status)


def redis_killed_during_load(resolver, origin):
    with c.Cluster(resolver, origin) as cluster:
        failures = []
        answered = [0]
        stop = threading.Event()
        lock = threading.Lock()

        def load(worker):
            n = 0
            while not stop.is_set() and n < 2000:
                n += 1
                # Half of the pages new, half asked before: both cache levels and the fetch.
                path = "/slow-load-%d-%d?s=0" % (worker, n if n % 2 else n - 1)
                status, _, _ = cluster.resolve(path, client="203.0.113.%d" % (worker * 16 + n % 16))
                with lock:
                    answered[0] += 1
                    if status != 200:
                        failures.append(status)

        workers = [threading.Thread(target=load, args=(w,)) for w in range(8)]
        for w in workers:
            w.start()
        time.sleep(1.5)
        cluster.kill_redis()
        h.wait_for(lambda: not any(cluster.metric(port, "tolvane_resolver_redis_up")
                                   for _, port in cluster.instances), 10,
                   "every instance to see Redis gone")
        time.sleep(1.5)
        cluster.start_redis()
        h.wait_for(cluster.all_redis_up, 15, "every instance to see Redis back")
        time.sleep(1.0)
        stop.set()
        for w in workers:
            w.join(60)
        h.check(answered[0] > 100, "only %d requests answered" % answered[0])
        h.check(not failures, "%d of %d requests failed: %s" % (len(failures), answered[0],
                                                                sorted(set(failures))))
        # Sharing resumed: a new page asked of each instance in turn costs one fetch.
        for _, port in cluster.instances:
            status, _, _ = cluster.resolve("/slow-after?s=0.2", client="198.51.100.9", port=port)
            h.check(status == 200, "status %d after the restart" % status)
        h.check(cluster.fetches("/slow-after") == 1,
                "after the restart a page cost %d fetches" % cluster.fetches("/slow-after"))
        # Each instance said Redis was gone and back, one line each time (a loaded machine may
        # make a command outlive its deadline, which is one more outage said).
        for i in range(len(cluster.instances)):
            with open(os.path.join(cluster.work, "resolver-%d.log" % i)) as f:
                log = f.read()
            down, up = log.count("unavailable"), log.count("available again")
            h.check(1 <= down <= 3 and up == down,
                    "instance %d logged Redis down %d times and back %d times" % (i, down, up))


def rate_limit_across_instances(resolver, origin):
    with c.Cluster(resolver, origin, rate_limit=12) as cluster:
        statuses = []
        retry = None
        for n in range(18):
            status, headers, _ = cluster.resolve("/slow-rate-%d?s=0" % n, client="192.0.2.77")
            statuses.append(status)
            if status == 429:
                retry = headers.get("Retry-After")
        h.check(statuses.count(200) == 12 and statuses.count(429) == 6,
                "statuses %s" % statuses)
        h.check(retry == "5", "Retry-After %r (one slot frees every 5 s)" % retry)
        # Another client is not held back, and a cached page is no work.
        h.check(cluster.resolve("/slow-rate-x?s=0", client="192.0.2.78")[0] == 200,
                "another client was refused")
        h.check(cluster.resolve("/slow-rate-0?s=0", client="192.0.2.77")[0] == 200,
                "a page cached on every instance was refused")
        # A client cannot forge its way out by naming another address itself: nginx appends the
        # address it saw, and only the right-most untrusted one counts.
        status, _, _ = c.get(cluster.instances[0][1], "/resolve?url=" + cluster.page("/slow-rate-y"),
                             {"X-Forwarded-For": "192.0.2.99, 192.0.2.77"})
        h.check(status == 429, "a forged left part escaped the limit: %d" % status)
        refused = sum(cluster.metric(port, "tolvane_resolver_rate_limited_total") or 0
                      for _, port in cluster.instances)
        h.check(refused == 7, "the instances counted %d refusals" % refused)


CASES = {
    "one_fetch_per_page": one_fetch_per_page,
    "redis_killed_during_load": redis_killed_during_load,
    "rate_limit_across_instances": rate_limit_across_instances,
}

if __name__ == "__main__":
    resolver, origin, case = sys.argv[1:4]
    sys.exit(h.run_case(case, lambda: CASES[case](resolver, origin)))
