#!/usr/bin/python3
"""The shipped nginx block (packaging/nginx-tolvane-resolver.conf) in a real nginx, in front of
a real tolvane-resolver and of an instance that is down: no log names a page address, though
each request is logged and the instance's failures happen, and each instance's /metrics is
reachable at /metrics/PORT.

    nginx_log_check.py TOLVANE_RESOLVER NGINX_BLOCK
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SECRET = "SECRET-TOKEN-4711"


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path),
                                     headers={"Host": "resolver.example"})
    try:
        with urllib.request.urlopen(request, timeout=60) as answer:
            return answer.status, answer.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode("utf-8", "replace")


def wait_for(predicate, what):
    deadline = time.monotonic() + 60  # a hang guard, far beyond any start
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    fail("no " + what)


def main(resolver, block_path):
    if shutil.which("nginx") is None:
        print("no nginx: skipped")
        return 77
    work = tempfile.mkdtemp(prefix="tolvane-nginx-")
    os.chmod(work, 0o755)  # nginx's workers may run as another user
    processes = []
    try:
        instance = subprocess.Popen(
            [resolver, "--listen", "127.0.0.1:0", "--server-name", "resolver.example",
             "--rate-limit", "0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        processes.append(instance)
        line = instance.stdout.readline()
        match = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not match:
            fail("the resolver did not start: %r" % line)
        live = int(match.group(1))
        down = free_port()  # nothing listens there: the instance that is down

        with open(block_path) as f:
            block = f.read()
        port = free_port()
        block, listens = re.subn(r"(?m)^(\s*)listen 80;", r"\g<1>listen 127.0.0.1:%d;" % port,
                                 block)
        servers = re.findall(r"(?m)^\s*server 127\.0\.0\.1:\d+(.*)$", block)
        if listens != 1 or not servers or "8721|8722|8723" not in block:
            fail("the shipped nginx block changed its form")
        block = re.sub(r"(?m)^\s*server 127\.0\.0\.1:\d+.*\n", "", block)
        block = block.replace("upstream tolvane_resolver {\n", "upstream tolvane_resolver {\n"
                              + "".join("    server 127.0.0.1:%d%s\n" % (p, servers[0])
                                        for p in (down, live)), 1)
        block = block.replace("8721|8722|8723", "%d|%d" % (down, live))
        block = block.replace("/var/log/nginx/", work + "/")
        temp = os.path.join(work, "temp")
        os.makedirs(temp)
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off;
master_process off;
pid %(work)s/nginx.pid;
error_log %(work)s/main-error.log info;
events { worker_connections 64; }
http {
  client_body_temp_path %(temp)s; proxy_temp_path %(temp)s; fastcgi_temp_path %(temp)s;
  uwsgi_temp_path %(temp)s; scgi_temp_path %(temp)s;
%(block)s
}
""" % {"work": work, "temp": temp, "block": block})
        nginx = subprocess.Popen(["nginx", "-c", conf, "-e", os.path.join(work, "startup.log")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(nginx)

        def answers():
            try:
                return get(port, "/healthz")[0] == 200
            except OSError:
                return False
        wait_for(answers, "answer from nginx")

        # Pages with a token in their address; round robin sends some to the instance that is
        # down first, which nginx logs as an upstream error before it tries the next.
        # Whatever the answers, the logs are what this checks.
        for i in range(6):
            get(port, "/resolve?url=http://127.0.0.1:1/watch?v=%s&n=%d" % (SECRET, i))
        status, text = get(port, "/metrics/%d" % live)
        if status != 200 or "tolvane_resolver_requests_total" not in text:
            fail("/metrics/%d: %d %s" % (live, status, text[:200]))
        nginx.terminate()
        nginx.wait(timeout=60)

        for name in sorted(os.listdir(work)):
            path = os.path.join(work, name)
            if os.path.isfile(path) and name != "nginx.conf":
                with open(path, errors="replace") as f:
                    if SECRET in f.read():
                        fail("%s names the page address" % name)
        with open(os.path.join(work, "tolvane-resolver.access.log")) as f:
            access = f.read()
        if access.count('"GET /resolve HTTP/1.1" ') != 6:
            fail("the access log lacks the requests:\n" + access)
        if not re.search(r"upstream=127\.0\.0\.1:%d, 127\.0\.0\.1:%d" % (down, live), access):
            fail("no request met the instance that is down:\n" + access)
        print("PASS nginx logs: 6 requests logged, none with its page address")
        return 0
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
