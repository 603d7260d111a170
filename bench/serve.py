"""Adapter server throughput on the tiny test model, beside direct generation.

  server  N concurrent HTTP clients (each alternating two adapters) against the real
          server: a child process running `serve(cfg, "127.0.0.1", port)`
          (uvicorn, log level "info"): requests per second, p50 / p95 latency
  limit   the same number of `_Engine.generate` calls in one thread, on an engine
          loaded from the same folders, same prompts and adapters (the lock
          serialises generation, so this is the ceiling; the server should reach
          at least 0.8x of it)

The two alternate for a few rounds and the best round of each is shown, so a
busy machine disturbs both alike.

Usage: python bench/serve.py [--clients 8] [--requests 12] [--tokens 16]
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import httpx  # noqa: E402
import torch  # noqa: E402

from fixtures.adapters import write_adapters  # noqa: E402
from fixtures.tiny_model import write_tiny_model  # noqa: E402
from quendrel_zorv import serve  # noqa: E402

ADAPTERS = ("alpha", "beta")
PROMPTS = ["the cat sat on the mat", "where is the red car", "hello world good day", "the bird can sing"]


def messages(i):
    return [{"role": "user", "content": PROMPTS[i % len(PROMPTS)]}]


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_fixtures(root):
    base = write_tiny_model(root / "base")
    adapters = write_adapters(root / "adapters", base)
    return str(base), {name: str(adapters[name]) for name in ADAPTERS}


def run_direct(engine, calls):
    latencies = []
    start = time.perf_counter()
    for c in range(calls):
        t = time.perf_counter()
        engine.generate(ADAPTERS[c % 2], messages(c), None, 0.0)
        latencies.append(time.perf_counter() - t)
    return time.perf_counter() - start, latencies


SERVER = """
from quendrel_zorv import serve
serve.serve(serve.ServeConfig({base!r}, {adapters!r}, max_new_tokens={tokens}), "127.0.0.1", {port})
"""


def wait_ready(proc, url, seconds=120):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}")
        try:
            if httpx.get(url + "/healthz", timeout=2, trust_env=False).status_code == 200:
                return
        except httpx.HTTPError:
            time.sleep(0.1)
    raise RuntimeError("server did not answer /healthz in time")


def run_clients(url, clients, requests):
    latencies, failures = [], []
    lock = threading.Lock()

    def client(k):
        with httpx.Client(base_url=url, timeout=120, trust_env=False) as http:
            for r in range(requests):
                c = k * requests + r
                body = {"model": ADAPTERS[c % 2], "messages": messages(c)}
                t = time.perf_counter()
                resp = http.post("/v1/chat/completions", json=body)
                elapsed = time.perf_counter() - t
                with lock:
                    (latencies if resp.status_code == 200 else failures).append(elapsed)

    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - start
    if failures:
        raise RuntimeError(f"{len(failures)} requests failed")
    return wall, latencies


def report(label, calls, wall, latencies):
    print(f"{label:<44} {calls:4d} calls  {calls / wall:8.1f} rps  "
          f"p50 {percentile(latencies, 0.5) * 1e3:7.1f} ms  p95 {percentile(latencies, 0.95) * 1e3:7.1f} ms")


def best(rounds):
    return min(rounds, key=lambda r: r[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--requests", type=int, default=12, help="requests per client")
    parser.add_argument("--tokens", type=int, default=16, help="max new tokens per answer")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    os.environ.setdefault("HF_HUB_OFFLINE", "1")
    torch.set_num_threads(1)  # the tiny model is fastest on one thread
    calls = args.clients * args.requests
    port = free_port()
    url = f"http://127.0.0.1:{port}"
    with tempfile.TemporaryDirectory() as tmp:
        base, adapters = write_fixtures(Path(tmp))
        engine = serve._Engine(serve.ServeConfig(base, adapters, max_new_tokens=args.tokens)).load()
        code = SERVER.format(base=base, adapters=adapters, tokens=args.tokens, port=port)
        proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                cwd="/", env={**os.environ, "OMP_NUM_THREADS": "1"})
        try:
            wait_ready(proc, url)
            run_direct(engine, 8)  # warm-up, both sides
            run_clients(url, 2, 4)
            direct, server = [], []
            for _ in range(args.rounds):
                direct.append(run_direct(engine, calls))
                server.append(run_clients(url, args.clients, args.requests))
        finally:
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGTERM)
            proc.wait(30)
    direct_wall, direct_lat = best(direct)
    server_wall, server_lat = best(server)
    report("limit: direct generate, one thread", calls, direct_wall, direct_lat)
    report(f"server: {args.clients} clients alternating {'/'.join(ADAPTERS)}", calls, server_wall, server_lat)
    print(f"server / direct throughput: {direct_wall / server_wall:.2f}x (at least 0.80x expected)")


if __name__ == "__main__":
    main()
