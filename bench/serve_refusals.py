"""How fast the adapter server refuses what it cannot serve, and what that costs the others.

  rows    requests that cannot be served (empty messages, a negative budget, a prompt
          beyond the context window, a budget beyond it, streaming, a body of many MB),
          each timed alone: status and seconds
  beside  a good request sent while the huge body is being refused, against the same
          request alone (the limit: the refusal should cost it next to nothing)

By default the tiny test model with two adapters; `--base` and `--adapter` run it on a
real checkpoint, e.g. the demo's:

  python bench/serve_refusals.py --base .demo-cache/smollm2-135m-instruct \\
      --adapter pirate=.demo-cache/adapters/pirate --adapter robot=.demo-cache/adapters/robot
"""

import argparse
import itertools
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import httpx

from serve import free_port, wait_ready, write_fixtures  # the throughput bench beside this file

SERVER = """
import torch
torch.set_flush_denormal(True)
from quendrel_zorv import serve
serve.serve(serve.ServeConfig({base!r}, {adapters!r}, max_new_tokens={tokens}), "127.0.0.1", {port})
"""

WORDS = "the cat sat on mat dog ran to park big small red blue green one two three".split()


def words(n):
    return " ".join(itertools.islice(itertools.cycle(WORDS), n))


def ask(http, body):
    """(status, seconds, detail or answer) of one chat request; `body` is sent as it is when bytes."""
    start = time.perf_counter()
    if isinstance(body, bytes):
        resp = http.post("/v1/chat/completions", content=body, headers={"Content-Type": "application/json"})
    else:
        resp = http.post("/v1/chat/completions", json=body)
    seconds = time.perf_counter() - start
    answer = resp.json()
    text = answer["detail"] if "detail" in answer else answer["choices"][0]["message"]["content"]
    return resp.status_code, seconds, text


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--base", help="model folder (default: the tiny test model)")
    parser.add_argument("--adapter", action="append", default=[], metavar="NAME=DIR")
    parser.add_argument("--tokens", type=int, default=32, help="max new tokens per answer")
    parser.add_argument("--body-mb", type=int, default=50)
    args = parser.parse_args()
    os.environ.setdefault("HF_HUB_OFFLINE", "1")
    with tempfile.TemporaryDirectory() as tmp:
        if args.base:
            base, adapters = args.base, dict(a.split("=", 1) for a in args.adapter)
        else:
            base, adapters = write_fixtures(Path(tmp))
        window = json.loads((Path(base) / "config.json").read_text()).get("max_position_embeddings")
        name = next(iter(adapters), "base")
        port = free_port()
        url = f"http://127.0.0.1:{port}"
        code = SERVER.format(base=str(base), adapters=adapters, tokens=args.tokens, port=port)
        proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                cwd="/")
        try:
            wait_ready(proc, url)
            run(url, name, window, args)
        finally:
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGTERM)
            proc.wait(30)


def run(url, name, window, args):
    question = [{"role": "user", "content": "what is the big red car"}]
    good = {"model": name, "messages": question}
    huge = json.dumps({"model": name, "messages": [{"role": "user", "content": words(args.body_mb * 200_000)}]})
    rows = [
        ("empty messages", {"model": name, "messages": []}),
        ("max_tokens -5", {**good, "max_tokens": -5}),
        (f"prompt of {2 * window} words", {"model": name, "messages": [{"role": "user", "content": words(2 * window)}]}),
        ("max_tokens 100000, temperature 1.5", {**good, "max_tokens": 100_000, "temperature": 1.5}),
        ("stream true", {**good, "stream": True}),
        (f"a {len(huge) / 1e6:.0f} MB body", huge.encode()),
    ]
    with httpx.Client(base_url=url, timeout=600, trust_env=False) as http:
        ask(http, good)  # warm-up
        alone = [ask(http, good)[1] for _ in range(5)]
        print(f"context window {window} tokens; good request alone: median {statistics.median(alone):.2f} s")
        for label, body in rows:
            status, seconds, text = ask(http, body)
            print(f"  {label:<36} {status}  {seconds:6.2f} s  {text[:90]}")

        beside = []
        for _ in range(3):
            refused = {}
            sender = threading.Thread(target=lambda: refused.update(r=ask(http, huge.encode())))
            sender.start()
            time.sleep(0.2)  # the huge body is on its way in
            beside.append(ask(http, good)[1])
            sender.join()
        print(f"good request beside the huge body: median {statistics.median(beside):.2f} s "
              f"(limit: alone, {statistics.median(alone):.2f} s); the huge body refused in {refused['r'][1]:.2f} s")


if __name__ == "__main__":
    main()
