#!/usr/bin/env python3
"""Load on the state route of `velmora serve`, as front ends polling it would make it.

Builds (once, under /tmp) a 20 000-post archive with velmora-make-archive, starts `velmora serve`
on it, and runs CLIENTS concurrent keep-alive clients asking for a page of 30 posts for SECONDS:
once idle, and once while a collection against fake-qzone writes into the same account. Prints
p50/p99 latency, request and error counts, and the server's RSS before and after the view is built.

    bench/state_load.py [--build build] [--posts 20000] [--clients 16] [--seconds 20] [--idle-only]
"""
import argparse
import http.client
import json
import multiprocessing
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def client(port, prefix, query, deadline, answers):
    """One client: back-to-back requests on one keep-alive connection until `deadline`."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    mine, failed = [], 0
    while time.monotonic() < deadline:
        started = time.perf_counter()
        try:
            connection.request("GET", f"{prefix}/api/state?{query}",
                               headers={"Host": f"127.0.0.1:{port}"})
            answer = connection.getresponse()
            body = answer.read()
            if answer.status != 200 or not body.startswith(b"{"):
                failed += 1
            else:
                mine.append(time.perf_counter() - started)
        except (OSError, http.client.HTTPException):
            failed += 1
            connection.close()
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.close()
    answers.put((mine, failed))


def cpu_seconds(pid):
    """User plus system CPU time of process `pid` so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def load(port, prefix, clients, seconds, query="limit=30"):
    # One process per client: threads of one interpreter would wait for each other's turn at the
    # interpreter lock (5 ms slices), which the latencies would then count as the server's.
    context = multiprocessing.get_context("fork")
    answers = context.Queue()
    deadline = time.monotonic() + seconds
    processes = [context.Process(target=client, args=(port, prefix, query, deadline, answers))
                 for _ in range(clients)]
    for process in processes:
        process.start()
    latencies, errors = [], []
    for _ in processes:
        mine, failed = answers.get()
        latencies.extend(mine)
        errors.append(failed)
    for process in processes:
        process.join()
    latencies.sort()
    def pct(p):
        return latencies[min(len(latencies) - 1, int(p * len(latencies)))] * 1000 if latencies else 0
    return {"requests": len(latencies), "errors": sum(errors),
            "p50_ms": round(pct(0.50), 2), "p99_ms": round(pct(0.99), 2),
            "mean_ms": round(statistics.fmean(latencies) * 1000, 2) if latencies else 0}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--posts", type=int, default=20000)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--idle-only", action="store_true", help="skip the collection")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    velmora = os.path.join(build, "velmora")
    maker = os.path.join(build, "tools/make_archive/velmora-make-archive")
    fake = os.path.join(build, "tools/fake_qzone/fake-qzone")

    cache = f"/tmp/velmora-state-load-{args.posts}"
    if not os.path.exists(os.path.join(cache, "10001", "archive.sqlite3")):
        shutil.rmtree(cache, ignore_errors=True)
        # The maker writes into DATA_ROOT/UIN and remembers the account there.
        subprocess.run([maker, "--posts", str(args.posts), cache],
                       check=True, stdout=subprocess.DEVNULL)
    work = tempfile.mkdtemp(prefix="velmora-state-load-")
    root = os.path.join(work, "data")
    shutil.copytree(cache, root)

    scenario = os.path.join(work, "scenario.json")
    with open(scenario, "w") as out:
        json.dump({"account": {"uin": "10001", "nickname": "我自己"},
                   "login": {"polls": ["0"]},
                   "moods": {"count": 600, "photos_per_mood": [2, 0, 1],
                             "photo_host": "a1.photo.store.qq.com",
                             "photo": {"format": "jpeg", "width": 800, "height": 600}},
                   "mobile": {"count": 60},
                   "history": {"cards": [{"kind": "own", "repeat": 40}]}}, out)
    service = subprocess.Popen([fake, "--scenario", scenario], stdout=subprocess.PIPE)
    fake_info = json.loads(service.stdout.readline())
    env = dict(os.environ, VELMORA_CONNECT_TO=f"127.0.0.1:{fake_info['port']}",
               VELMORA_CA_FILE=fake_info["ca_file"])
    server = subprocess.Popen([velmora, "serve", "--data-dir", root], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=env)
    url = json.loads(server.stdout.readline())["url"]
    port = int(url.split(":")[2].split("/")[0])
    prefix = "/" + url.split("/")[3]
    results = {"posts": args.posts, "clients": args.clients, "seconds": args.seconds}
    try:
        time.sleep(0.5)
        results["rss_idle_mb"] = round(rss_mb(server.pid), 1)
        started = time.perf_counter()
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        connection.request("GET", f"{prefix}/api/state?limit=30",
                           headers={"Host": f"127.0.0.1:{port}"})
        assert connection.getresponse().read().startswith(b"{")
        connection.close()
        results["first_state_s"] = round(time.perf_counter() - started, 2)
        results["rss_view_built_mb"] = round(rss_mb(server.pid), 1)
        cpu = cpu_seconds(server.pid)
        results["idle"] = load(port, prefix, args.clients, args.seconds)
        # The server's own share: on a machine this small the clients take most of the CPU.
        results["idle"]["server_cpu_ms_per_answer"] = round(
            (cpu_seconds(server.pid) - cpu) * 1000 / max(1, results["idle"]["requests"]), 3)

        if args.idle_only:
            return print(json.dumps(results, ensure_ascii=False, indent=2))
        connection = http.client.HTTPConnection("127.0.0.1", port)
        connection.request("POST", f"{prefix}/api/start", body=json.dumps({"intent": "update"}),
                           headers={"Content-Type": "application/json",
                                    "Host": f"127.0.0.1:{port}"})
        assert connection.getresponse().status == 200
        connection.close()
        while True:
            connection = http.client.HTTPConnection("127.0.0.1", port)
            connection.request("GET", f"{prefix}/api/state?limit=1",
                               headers={"Host": f"127.0.0.1:{port}"})
            state = json.loads(connection.getresponse().read())
            connection.close()
            if state["phase"] != "login":
                break
            time.sleep(0.2)
        cpu = cpu_seconds(server.pid)
        results["collecting"] = load(port, prefix, args.clients, args.seconds)
        results["collecting"]["server_cpu_ms_per_answer"] = round(
            (cpu_seconds(server.pid) - cpu) * 1000 / max(1, results["collecting"]["requests"]), 3)
        results["collecting"]["phase_after"] = state["phase"]
        results["rss_peak_mb"] = round(rss_mb(server.pid), 1)
    finally:
        server.send_signal(signal.SIGINT)
        try:
            server.wait(timeout=300)
        except subprocess.TimeoutExpired:
            server.kill()
        service.send_signal(signal.SIGINT)
        service.wait()
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(results, ensure_ascii=False, indent=2))


if __name__ == "__main__":
    sys.exit(main())
