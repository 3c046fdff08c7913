"""Several tolvane-resolver instances behind nginx with one Redis, all on loopback: what the
cluster test and the scale benchmark start. Standard library only.

    with Cluster(resolver, origin_script, instances=3, redis=True) as cluster:
        cluster.get("/resolve?url=" + cluster.page("/slow-a?s=0.5"))
"""

import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The nginx block an operator is shipped: the cluster runs behind it, its ports made free ones.
NGINX_SAMPLE = os.path.join(HERE, "..", "..", "..", "packaging", "nginx-tolvane-resolver.conf")
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import tolvane_harness as h  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def parse_series(text):
    """'name{a="1",b="2"}' as (name, {"a": "1", "b": "2"})."""
    match = re.fullmatch(r'([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})?', text.strip())
    h.check(match is not None, "not a series: %r" % text)
    labels = dict(re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"',
                             match.group(2) or ""))
    return match.group(1), labels


def get(port, target, headers=None, timeout=30):
    """One GET on loopback; (status, headers dict, body bytes), or (0, {}, b"") when the
    connection failed."""
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        connection.request("GET", target, headers=headers or {})
        response = connection.getresponse()
        body = response.read()
        connection.close()
        return response.status, dict(response.getheaders()), body
    except (OSError, http.client.HTTPException):
        return 0, {}, b""


class Cluster:
    def __init__(self, resolver, origin_script, instances=3, redis=True, rate_limit=60,
                 extra=(), nginx_workers=1):
        self.resolver = resolver
        self.origin_script = origin_script
        self.count = instances
        self.use_redis = redis
        self.rate_limit = rate_limit
        self.extra = list(extra)
        self.nginx_workers = nginx_workers
        self.work = tempfile.mkdtemp(prefix="tolvane-cluster-")
        os.chmod(self.work, 0o755)  # nginx may drop to another user
        self.processes = []
        self.instances = []  # (process, port)
        self.redis = None
        self.redis_port = free_port()
        self.nginx = None
        self.port = None  # nginx's
        self.origin_port = None

    # ---- starting and stopping ----

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def spawn(self, argv, **kw):
        proc = subprocess.Popen(argv, preexec_fn=h.die_with_parent, **kw)
        self.processes.append(proc)
        return proc

    def start(self):
        origin = self.spawn(["/usr/bin/python3", self.origin_script], stdout=subprocess.PIPE,
                            text=True)
        self.origin_port = int(origin.stdout.readline().split()[1])
        if self.use_redis:
            self.start_redis()
        for _ in range(self.count):
            self.instances.append(self.start_instance())
        self.start_nginx()

    def start_redis(self):
        self.redis = self.spawn(
            ["redis-server", "--port", str(self.redis_port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", self.work, "--loglevel", "warning"],
            stdout=subprocess.DEVNULL)
        h.wait_for(lambda: self.redis_answers(), 10, "redis-server to answer")

    def redis_answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.redis_port), timeout=1) as s:
                s.sendall(b"PING\r\n")
                return s.recv(16).startswith(b"+PONG")
        except OSError:
            return False

    def kill_redis(self):
        self.redis.kill()
        self.redis.wait()

    def start_instance(self):
        argv = [self.resolver, "--listen", "127.0.0.1:0", "--allow-private",
                "--trusted-proxy", "127.0.0.1", "--server-name", "127.0.0.1",
                "--rate-limit", str(self.rate_limit)] + self.extra
        if self.use_redis:
            argv += ["--redis", "redis://127.0.0.1:%d/0" % self.redis_port]
        log = open(os.path.join(self.work, "resolver-%d.log" % len(self.instances)), "w")
        proc = self.spawn(argv, stdout=subprocess.PIPE, stderr=log, text=True)
        line = proc.stdout.readline()
        match = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        h.check(match, "the resolver did not start: %r" % line)
        return proc, int(match.group(1))

    def start_nginx(self):
        self.port = free_port()
        with open(NGINX_SAMPLE) as f:
            sample = f.read()
        sample, listens = re.subn(r"(?m)^(\s*)listen 80;", r"\g<1>listen 127.0.0.1:%d;" % self.port,
                                  sample)
        servers = re.findall(r"(?m)^\s*server 127\.0\.0\.1:\d+(.*)$", sample)
        h.check(listens == 1 and servers, "the shipped nginx block changed its form")
        upstream = "".join("    server 127.0.0.1:%d%s\n" % (port, servers[0])
                           for _, port in self.instances)
        sample = re.sub(r"(?m)^\s*server 127\.0\.0\.1:\d+.*\n", "", sample)
        sample = sample.replace("upstream tolvane_resolver {\n",
                                "upstream tolvane_resolver {\n" + upstream, 1)
        # Its logs go to the cluster's own directory, not the machine's.
        sample = sample.replace("/var/log/nginx/", self.work + "/")
        conf = os.path.join(self.work, "nginx.conf")
        temp = os.path.join(self.work, "nginx-temp")
        os.makedirs(temp, exist_ok=True)
        with open(conf, "w") as f:
            f.write("""daemon off;
master_process %(master)s;
worker_processes %(workers)d;
pid %(work)s/nginx.pid;
error_log %(work)s/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path %(temp)s; proxy_temp_path %(temp)s; fastcgi_temp_path %(temp)s;
  uwsgi_temp_path %(temp)s; scgi_temp_path %(temp)s;
%(sample)s
}
""" % {"work": self.work, "temp": temp, "sample": sample,
       "master": "on" if self.nginx_workers > 1 else "off", "workers": self.nginx_workers})
        self.nginx = self.spawn(["nginx", "-c", conf, "-e", os.path.join(self.work, "nginx-error.log")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        h.wait_for(lambda: get(self.port, "/healthz", timeout=2)[0] == 200, 10,
                   "nginx to answer")

    def close(self):
        h.stop(self.processes)
        shutil.rmtree(self.work, ignore_errors=True)

    # ---- asking ----

    def page(self, path):
        return "http://127.0.0.1:%d%s" % (self.origin_port, path)

    def resolve(self, path, client=None, port=None):
        """/resolve for the origin's `path`, through nginx unless `port` names an instance;
        `client` poses as that client address (the test's own proxy hop is trusted)."""
        headers = {"X-Forwarded-For": client} if client else {}
        return get(port or self.port, "/resolve?url=" + self.page(path), headers)

    def fetches(self, path):
        status, _, body = get(self.origin_port, "/__count?path=" + path)
        h.check(status == 200, "the origin did not count")
        return int(body)

    def log_lines(self):
        """Every instance's request log so far, one list of lines."""
        lines = []
        for n in range(len(self.instances)):
            with open(os.path.join(self.work, "resolver-%d.log" % n)) as f:
                lines += f.read().splitlines()
        return lines

    def metrics(self, port):
        status, _, body = get(port, "/metrics")
        h.check(status == 200, "no /metrics on %d" % port)
        return body.decode()

    def metric(self, port, name):
        """The value of the series NAME (with its labels, as 'x{scope="cluster"}') on the
        instance at PORT; every series also carries that instance's own instance label."""
        want_name, want_labels = parse_series(name)
        for line in self.metrics(port).splitlines():
            if line.startswith("#") or not line.strip():
                continue
            series, value = line.rsplit(" ", 1)
            got_name, labels = parse_series(series)
            h.check(labels.pop("instance", None) == "127.0.0.1:%d" % port,
                    "no instance label of its own on %d: %s" % (port, line))
            if got_name == want_name and labels == want_labels:
                return float(value)
        return None

    def all_redis_up(self):
        return all(self.metric(port, "tolvane_resolver_redis_up") == 1 for _, port in self.instances)

    def rss_kb(self):
        figures = []
        for proc, _ in self.instances:
            with open("/proc/%d/status" % proc.pid) as f:
                figures.append(int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)))
        return figures
