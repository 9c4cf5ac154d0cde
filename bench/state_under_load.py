#!/usr/bin/env python3
"""The state route of `velmora serve` while hostile local clients hold connections open.

Starts `velmora serve` on a generated archive (avatars fetched from fake-qzone, which answers
each one after a delay), then, from a second process, keeps open SLOWLORIS connections that send
their request head one byte a second, IDLE connections that send nothing, and IMAGES requests in
flight (half avatars that the server must fetch, half full photos read slowly). Meanwhile this
process asks for the state (a page of 30 posts) on a fresh connection every 50 ms, first with no
load and then under it, and prints p50/p99/max latency and the requests that got no answer within
10 s.

    bench/state_under_load.py [--build build] [--seconds 20] [--slowloris 200] [--idle 500]
                              [--images 40] [--posts 2000]
"""
import argparse
import asyncio
import json
import multiprocessing
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))


async def hold(port, opening, pace, stop):
    """One connection kept open: send `opening`, then a byte every `pace` seconds (none when
    pace is 0); reconnect whenever the server closes it."""
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(opening)
            await writer.drain()
            while not stop.is_set():
                if pace:
                    await asyncio.sleep(pace)
                    writer.write(b"a")
                    await writer.drain()
                else:
                    if not await reader.read(4096):
                        break
            writer.close()
        except OSError:
            await asyncio.sleep(0.1)


async def image_requests(port, head, targets, slow_read, stop):
    """Back-to-back image requests, one at a time; `slow_read` reads the answer 4 KiB a 100 ms."""
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=4096)
            writer.write(head(random.choice(targets)))
            await writer.drain()
            while True:
                chunk = await reader.read(4096)
                if not chunk:
                    break
                if slow_read:
                    await asyncio.sleep(0.1)
            writer.close()
        except OSError:
            await asyncio.sleep(0.1)


def attack(port, prefix, photos, slowloris, idle, images, seconds, ready):
    raise_descriptor_limit()
    host = f"Host: 127.0.0.1:{port}\r\n"

    def head(target):
        return f"GET {prefix}{target} HTTP/1.1\r\n{host}Connection: close\r\n\r\n".encode()

    async def main():
        stop = asyncio.Event()
        tasks = [asyncio.create_task(hold(port, f"GET {prefix}/api/state HTTP/1.1\r\n{host}X-Slow: "
                                          .encode(), 1.0, stop)) for _ in range(slowloris)]
        tasks += [asyncio.create_task(hold(port, b"", 0, stop)) for _ in range(idle)]
        avatars = [f"/avatar/{random.randrange(10**8, 10**9)}" for _ in range(100000)]
        for i in range(images):
            if i % 2 == 0 or not photos:
                tasks.append(asyncio.create_task(image_requests(port, head, avatars, False, stop)))
            else:
                tasks.append(asyncio.create_task(
                    image_requests(port, head, [f"/media/{p}" for p in photos], True, stop)))
        await asyncio.sleep(3)  # every connection open and the first images in flight
        ready.set()
        await asyncio.sleep(seconds)
        stop.set()
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    asyncio.run(main())


def poll_state(port, prefix, seconds):
    """The state on a fresh connection every 50 ms for `seconds`: latencies and unanswered."""
    request = (f"GET {prefix}/api/state?limit=30 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
               "Connection: close\r\n\r\n").encode()
    latencies, unanswered = [], 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        started = time.perf_counter()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
                sock.sendall(request)
                answer = b""
                while chunk := sock.recv(65536):
                    answer += chunk
            if answer.startswith(b"HTTP/1.1 200"):
                latencies.append(time.perf_counter() - started)
            else:
                unanswered += 1
        except OSError:
            unanswered += 1
        time.sleep(0.05)
    latencies.sort()

    def pct(p):
        return round(latencies[min(len(latencies) - 1, int(p * len(latencies)))] * 1000, 1) \
            if latencies else None
    return {"answers": len(latencies), "unanswered": unanswered, "p50_ms": pct(0.5),
            "p99_ms": pct(0.99), "max_ms": pct(1.0)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--slowloris", type=int, default=200)
    parser.add_argument("--idle", type=int, default=500)
    parser.add_argument("--images", type=int, default=40)
    parser.add_argument("--posts", type=int, default=2000)
    args = parser.parse_args()
    raise_descriptor_limit()
    build = os.path.abspath(args.build)
    velmora = os.path.join(build, "velmora")
    maker = os.path.join(build, "tools/make_archive/velmora-make-archive")
    fake = os.path.join(build, "tools/fake_qzone/fake-qzone")

    work = tempfile.mkdtemp(prefix="velmora-state-under-load-")
    root = os.path.join(work, "data")
    subprocess.run([maker, "--posts", str(args.posts), root], check=True, stdout=subprocess.DEVNULL)
    scenario = os.path.join(work, "scenario.json")
    with open(scenario, "w") as out:
        json.dump({"avatars": {"*": {"format": "jpeg", "width": 100, "height": 100,
                                     "delay_seconds": 2}}}, out)
    service = subprocess.Popen([fake, "--scenario", scenario], stdout=subprocess.PIPE)
    fake_info = json.loads(service.stdout.readline())
    env = dict(os.environ, VELMORA_CONNECT_TO=f"127.0.0.1:{fake_info['port']}",
               VELMORA_CA_FILE=fake_info["ca_file"])
    server = subprocess.Popen([velmora, "serve", "--data-dir", root], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=env)
    url = json.loads(server.stdout.readline())["url"]
    port = int(url.split(":")[2].split("/")[0])
    prefix = "/" + url.split("/")[3]
    photos = []
    results = {"build": args.build, "slowloris": args.slowloris, "idle": args.idle,
               "images": args.images, "seconds": args.seconds}
    try:
        first = poll_state(port, prefix, 1)  # builds the view
        results["first_state_ms"] = first["max_ms"]
        with socket.create_connection(("127.0.0.1", port)) as sock:
            sock.sendall(f"GET {prefix}/api/state?limit=100 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                         "Connection: close\r\n\r\n".encode())
            answer = b""
            while chunk := sock.recv(65536):
                answer += chunk
        state = json.loads(answer.split(b"\r\n\r\n", 1)[1])
        photos = [m["id"] for post in state["posts"] for m in post.get("media", [])
                  if isinstance(m, dict) and m.get("state") == "saved"][:50]
        results["quiet"] = poll_state(port, prefix, min(args.seconds, 5))
        context = multiprocessing.get_context("fork")
        ready = context.Event()
        attacker = context.Process(target=attack, args=(port, prefix, photos, args.slowloris,
                                                        args.idle, args.images, args.seconds + 5,
                                                        ready))
        attacker.start()
        ready.wait(60)
        results["under_load"] = poll_state(port, prefix, args.seconds)
        attacker.terminate()
        attacker.join()
        results["photos_requested"] = bool(photos)
    finally:
        server.send_signal(signal.SIGINT)
        try:
            server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            server.kill()
        service.send_signal(signal.SIGINT)
        service.wait()
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(results, ensure_ascii=False, indent=2))


if __name__ == "__main__":
    sys.exit(main())
