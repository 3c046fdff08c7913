#!/usr/bin/python3
"""tolvane-resolver under attack, on loopback; prints figures, asserts nothing.

  bench/load/attack.py RESOLVER_BINARY [slow|queue|memory|nest|proxied|all] [SECONDS]

slow:   1,100 connections that send one header line every 20 s, and waves of 200 connections
        that send nothing, for SECONDS (default 40). Meanwhile a probe asks /healthz every
        0.25 s and other clients ask for a cached answer in a loop. Prints the connections the
        attack held, the probe's answers within 1 s and its latency, the throughput of the other
        clients, the resolver's threads, and how long SIGTERM takes afterwards.
queue:  40 pages slower than --timeout 5 at --max-fetches 32 (the longest request time), then
        1,000 uncached slow requests at once (the resolver's threads at their peak).
memory: 100 pages whose media address is 7.99 MB (the cache), then 64 readers of one such
        answer at once: the resolver's RSS at its peak and after.
nest:   30 requests whose page nests /resolve?url= thirty times at the resolver's own address,
        while another client asks for an uncached page (1 s at the origin): the nested
        requests' statuses and time, the other client's status and time.
proxied: 256 requests for one slow page from one client behind a trusted proxy on 127.0.0.1
        (X-Forwarded-For), while a probe asks /healthz and another client a cached answer:
        statuses by kind.
Every resolver runs without the per-client rate limit: all the load comes from one loopback
address, and its 429s would hide what the queue, the deadline and the cache do.
"""

import os
import resource
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ORIGIN = os.path.join(HERE, "..", "..", "tests", "support", "origin.py")


def start(argv):
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    return proc, int(line.rsplit(":", 1)[-1].split()[-1])


def status_of(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Sampler(threading.Thread):
    """The resolver's peak threads and RSS while it runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.threads, self.rss, self.running = pid, 0, 0, True

    def run(self):
        while self.running:
            self.threads = max(self.threads, status_of(self.pid, "Threads"))
            self.rss = max(self.rss, status_of(self.pid, "VmRSS"))
            time.sleep(0.05)


def still_open(s):
    """False once the server has closed the connection (a send alone would not tell)."""
    try:
        return s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except (BlockingIOError, TimeoutError):
        return True
    except OSError:
        return False


def get(port, target, timeout=5.0, source="127.0.0.1", headers=""):
    """One GET on a connection of its own; (status, seconds) or (0, seconds) on failure."""
    began = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                      source_address=(source, 0)) as s:
            s.sendall(f"GET {target} HTTP/1.0\r\nHost: 127.0.0.1:{port}\r\n{headers}\r\n"
                      .encode())
            data = b""
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
        return int(data.split(b" ", 2)[1]), time.monotonic() - began
    except (OSError, ValueError, IndexError):
        return 0, time.monotonic() - began


def slow(binary, seconds):
    origin, origin_port = start(["/usr/bin/python3", ORIGIN])
    resolver, port = start([binary, "--listen", "127.0.0.1:0", "--allow-private",
                            "--rate-limit", "0"])
    page = f"/resolve?url=http://127.0.0.1:{origin_port}/video.html"
    get(port, page)  # cached from now on
    sampler = Sampler(resolver.pid)
    sampler.start()
    stop = time.monotonic() + seconds
    held = []
    attack = []
    lock = threading.Lock()

    def attacker():
        conns = []
        for i in range(1100):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=2,
                                             source_address=(f"127.0.{1 + i // 250}.{1 + i % 250}", 0))
                s.sendall(b"GET /healthz HTTP/1.1\r\n")
                s.setblocking(False)
                conns.append(s)
            except OSError:
                pass
        n = 0
        while time.monotonic() < stop:
            alive = 0
            for s in conns:
                if still_open(s):
                    alive += 1
                    try:
                        s.sendall(f"X-Slow-{n}: 1\r\n".encode())
                    except OSError:
                        pass
            with lock:
                held.append(alive)
            n += 1
            time.sleep(min(20, max(0, stop - time.monotonic())))
        attack.extend(conns)

    def idler():
        while time.monotonic() < stop:
            wave = []
            for i in range(200):
                try:
                    wave.append(socket.create_connection(("127.0.0.1", port), timeout=2,
                                                         source_address=(f"127.0.9.{1 + i}", 0)))
                except OSError:
                    pass
            time.sleep(min(10, max(0, stop - time.monotonic())))
            for s in wave:
                s.close()

    probes = []
    others = [0, 0]

    def prober():
        while time.monotonic() < stop:
            probes.append(get(port, "/healthz", timeout=1.0, source="127.0.8.1"))
            time.sleep(0.25)

    def other():
        while time.monotonic() < stop:
            code, _ = get(port, page, timeout=2.0, source="127.0.8.2")
            others[0 if code == 200 else 1] += 1

    threads = [threading.Thread(target=f) for f in (attacker, idler, prober, other)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    sampler.running = False
    with lock:
        held.append(sum(1 for s in attack if still_open(s)))
    for s in attack:
        s.close()
    answered = [t for code, t in probes if code == 200 and t <= 1.0]
    lat = sorted(t for code, t in probes if code == 200) or [float("nan")]
    print(f"slow clients for {seconds} s: attack connections open at each 20 s beat and at the "
          f"end: {held}")
    print(f"  /healthz answered within 1 s: {len(answered)} of {len(probes)}; "
          f"latency p50 {lat[len(lat) // 2] * 1000:.1f} ms, max {lat[-1] * 1000:.1f} ms")
    print(f"  other clients' cached answers: {others[0]} ({others[0] / seconds:.1f}/s), "
          f"{others[1]} failed")
    print(f"  resolver threads at peak: {sampler.threads}")
    # SIGTERM with 50 heads that never finish.
    hang = []
    for _ in range(50):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /healthz HTTP/1.1\r\n")
        hang.append(s)
    began = time.monotonic()
    resolver.terminate()
    try:
        code = resolver.wait(120)
    except subprocess.TimeoutExpired:
        resolver.kill()
        code = "killed after 120 s"
    print(f"  SIGTERM with 50 unfinished heads: exit {code} after {time.monotonic() - began:.1f} s")
    origin.kill()


def queue(binary):
    origin, origin_port = start(["/usr/bin/python3", ORIGIN])
    resolver, port = start([binary, "--listen", "127.0.0.1:0", "--allow-private",
                            "--rate-limit", "0", "--timeout", "5", "--max-fetches", "32"])
    sampler = Sampler(resolver.pid)
    sampler.start()
    times = []

    def one(i, s):
        times.append(get(port, f"/resolve?url=http://127.0.0.1:{origin_port}/slow-q{i}?s={s}",
                         timeout=120)[1])

    threads = [threading.Thread(target=one, args=(i, 8)) for i in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"40 pages slower than --timeout 5 at --max-fetches 32: longest request "
          f"{max(times):.1f} s")
    sampler.threads = 0
    codes = {}

    def many(i):
        code, _ = get(port, f"/resolve?url=http://127.0.0.1:{origin_port}/slow-m{i}?s=3",
                      timeout=120)
        codes[code] = codes.get(code, 0) + 1

    threads = [threading.Thread(target=many, args=(i,)) for i in range(1000)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    sampler.running = False
    print(f"1,000 uncached slow requests at once: resolver threads at peak {sampler.threads}, "
          f"answers by status {dict(sorted(codes.items()))}")
    resolver.terminate()
    resolver.wait(60)
    origin.kill()


def memory(binary):
    origin, origin_port = start(["/usr/bin/python3", ORIGIN])
    resolver, port = start([binary, "--listen", "127.0.0.1:0", "--allow-private",
                            "--rate-limit", "0", "--timeout", "60"])
    sampler = Sampler(resolver.pid)
    sampler.start()
    n = 7_990_000
    for k in range(100):
        get(port, f"/resolve?url=http://127.0.0.1:{origin_port}/bigsrc.html?n={n}&k={k}",
            timeout=120)
    time.sleep(1)
    after_cache = status_of(resolver.pid, "VmRSS")
    print(f"100 answers with a 7.99 MB media address: RSS {after_cache / 1024:.0f} MiB "
          f"(peak {sampler.rss / 1024:.0f} MiB)")
    target = f"/resolve?url=http://127.0.0.1:{origin_port}/bigsrc.html?n={n}&k=99"
    sampler.rss = 0
    threads = [threading.Thread(target=get, args=(port, target, 120)) for _ in range(64)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    time.sleep(1)
    print(f"64 readers of one such answer: RSS peak {sampler.rss / 1024:.0f} MiB, after "
          f"{status_of(resolver.pid, 'VmRSS') / 1024:.0f} MiB")
    sampler.running = False
    resolver.terminate()
    resolver.wait(60)
    origin.kill()


def nest(binary):
    origin, origin_port = start(["/usr/bin/python3", ORIGIN])
    resolver, port = start([binary, "--listen", "127.0.0.1:0", "--allow-private",
                            "--rate-limit", "0", "--timeout", "30"])
    sampler = Sampler(resolver.pid)
    sampler.start()
    inner = f"http://127.0.0.1:{origin_port}/slow-nest?s=60"
    for _ in range(30):
        # Written plain, as a hostile page would: each level stays a valid query.
        inner = f"http://127.0.0.1:{port}/resolve?url=" + inner
    nested = []
    other = []

    def chain(i):
        nested.append(get(port, "/resolve?url=" + inner + f"&n={i}", timeout=60))

    threads = [threading.Thread(target=chain, args=(i,)) for i in range(30)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    other.append(get(port, f"/resolve?url=http://127.0.0.1:{origin_port}/slow-other?s=1",
                     timeout=60, source="127.0.8.3"))
    for t in threads:
        t.join()
    sampler.running = False
    codes = {}
    for code, _ in nested:
        codes[code] = codes.get(code, 0) + 1
    print(f"30 pages nesting the resolver's own address 30 deep: statuses {codes}, longest "
          f"{max(t for _, t in nested):.2f} s; resolver threads at peak {sampler.threads}")
    print(f"  another client's uncached page meanwhile: {other[0][0]} in {other[0][1]:.2f} s")
    resolver.terminate()
    resolver.wait(60)
    origin.kill()


def proxied(binary):
    origin, origin_port = start(["/usr/bin/python3", ORIGIN])
    resolver, port = start([binary, "--listen", "127.0.0.1:0", "--allow-private",
                            "--rate-limit", "0", "--timeout", "20",
                            "--trusted-proxy", "127.0.0.1"])
    cached = f"/resolve?url=http://127.0.0.1:{origin_port}/video.html"
    get(port, cached, headers="X-Forwarded-For: 198.51.100.9\r\n")
    slow_codes, probe_codes, cached_codes = {}, {}, {}
    stop = [False]

    def hog():
        code, _ = get(port, f"/resolve?url=http://127.0.0.1:{origin_port}/slow-hog?s=15",
                      timeout=60, headers="X-Forwarded-For: 203.0.113.7\r\n")
        slow_codes[code] = slow_codes.get(code, 0) + 1

    def count(table, code):
        table[code] = table.get(code, 0) + 1

    def prober():
        while not stop[0]:
            count(probe_codes, get(port, "/healthz", timeout=2.0,
                                   headers="X-Forwarded-For: 198.51.100.8\r\n")[0])
            count(cached_codes, get(port, cached, timeout=2.0,
                                    headers="X-Forwarded-For: 198.51.100.9\r\n")[0])
            time.sleep(0.1)

    threads = [threading.Thread(target=hog) for _ in range(256)]
    probe = threading.Thread(target=prober)
    probe.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop[0] = True
    probe.join()
    print(f"256 requests for one slow page from one client behind the proxy: statuses "
          f"{dict(sorted(slow_codes.items()))}")
    print(f"  meanwhile /healthz {dict(sorted(probe_codes.items()))}, another client's cached "
          f"answer {dict(sorted(cached_codes.items()))}")
    resolver.terminate()
    resolver.wait(60)
    origin.kill()


def main():
    binary = sys.argv[1]
    what = sys.argv[2] if len(sys.argv) > 2 else "all"
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 40
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    if what in ("slow", "all"):
        slow(binary, seconds)
    if what in ("queue", "all"):
        queue(binary)
    if what in ("memory", "all"):
        memory(binary)
    if what in ("nest", "all"):
        nest(binary)
    if what in ("proxied", "all"):
        proxied(binary)


if __name__ == "__main__":
    main()
