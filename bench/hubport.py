"""Checkpoint loading on a ~1 GiB sharded float32 checkpoint, beside safetensors' own loader.

  load_state_dict_numpy       vs  safetensors.numpy.load_file of the same shards (merged into one dict)
  load_state_dict_numpy_safe  vs  the same
  peak RSS of each            vs  the state dict's bytes + its largest tensor, and + one shard
                                  (the reader maps a whole shard; the pages it touches count in RSS)

Each case runs in its own interpreter, so its peak RSS is its own; the checkpoint is
written to a temporary folder and removed afterwards. Timings are the best of --repeat
runs, with the shards in the page cache for every case alike.

Usage: python bench/hubport.py [--gib N] [--shards N] [--repeat N] [--dir DIR]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

TENSOR_BYTES = 16 << 20
MIB = 1 << 20


def write_checkpoint(folder, gib, shards):
    """float32 matrices of TENSOR_BYTES each, written one shard at a time."""
    from safetensors.numpy import save_file

    rng = np.random.default_rng(0)
    per_shard = max(1, int(gib * (1 << 30)) // shards // TENSOR_BYTES)
    for s in range(shards):
        tensors = {
            f"model.layers.{s}.t{t}.weight": rng.standard_normal((TENSOR_BYTES // 4096, 1024), dtype=np.float32)
            for t in range(per_shard)
        }
        save_file(tensors, str(folder / f"model-{s + 1:05d}-of-{shards:05d}.safetensors"))
    return shards * per_shard * TENSOR_BYTES


def safetensors_load_file(folder):
    from safetensors.numpy import load_file

    sd = {}
    for shard in sorted(folder.glob("*.safetensors")):
        sd.update(load_file(str(shard)))
    return sd


def rss_kib(field):
    """A figure of /proc/self/status in KiB (VmRSS now, VmHWM the peak so far)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def pread_tensor_by_tensor(folder):
    """Reference: the same tensor-by-tensor read without a memory map (safetensors >= 0.7),
    so the current shard's file pages never count in this process's RSS."""
    from safetensors import safe_open

    sd = {}
    for shard in sorted(folder.glob("*.safetensors")):
        with safe_open(str(shard), framework="np", backend="pread") as f:
            for name in f.keys():
                sd[name] = f.get_tensor(name)
    return sd


def run_case(case, folder):
    """Load once in this process; print seconds, bytes, largest tensor, baseline and peak RSS."""
    import safetensors  # noqa: F401  (imports out of the timing and the baseline)
    import safetensors.numpy  # noqa: F401

    from quendrel_zorv import hubport

    loaders = {
        "load_state_dict_numpy": hubport.load_state_dict_numpy,
        "load_state_dict_numpy_safe": hubport.load_state_dict_numpy_safe,
        "safetensors.numpy.load_file": safetensors_load_file,
        "safe_open pread (reference)": pread_tensor_by_tensor,
    }
    baseline = rss_kib("VmRSS") * 1024
    t = time.perf_counter()
    sd = loaders[case](folder)
    seconds = time.perf_counter() - t
    peak = rss_kib("VmHWM") * 1024
    nbytes = sum(a.nbytes for a in sd.values())
    assert all(a.dtype == np.float32 for a in sd.values())
    largest_shard = max(p.stat().st_size for p in folder.glob("*.safetensors"))
    print(json.dumps({"seconds": seconds, "bytes": nbytes, "largest": max(a.nbytes for a in sd.values()),
                      "shard": largest_shard, "baseline": baseline, "peak": peak}))


def measure(case, folder):
    out = subprocess.run([sys.executable, __file__, "--case", case, "--dir", str(folder)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gib", type=float, default=1.0)
    ap.add_argument("--shards", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--case", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.case:
        return run_case(args.case, Path(args.dir))

    tmp = Path(tempfile.mkdtemp(prefix="bench-hubport-", dir=args.dir))
    try:
        total = write_checkpoint(tmp, args.gib, args.shards)
        print(f"checkpoint: {total / (1 << 30):.2f} GiB float32 in {args.shards} shards, "
              f"{TENSOR_BYTES // MIB} MiB tensors; best of {args.repeat}, each case in its own process")
        cases = ["safetensors.numpy.load_file", "load_state_dict_numpy", "load_state_dict_numpy_safe",
                 "safe_open pread (reference)"]
        best = {c: None for c in cases}
        for _ in range(args.repeat):
            for case in cases:  # interleaved, so no case alone gets a warm or cold machine
                r = measure(case, tmp)
                if best[case] is None or r["seconds"] < best[case]["seconds"]:
                    best[case] = r
        limit = best["safetensors.numpy.load_file"]
        for case in cases:
            r = best[case]
            gbps = r["bytes"] / r["seconds"] / 1e9
            grown = r["peak"] - r["baseline"]
            ratio = gbps / (limit["bytes"] / limit["seconds"] / 1e9)
            print(f"{case:28s} {r['seconds']:6.3f} s {gbps:5.2f} GB/s ({ratio:4.2f}x load_file)  "
                  f"peak RSS +{grown / MIB:6.0f} MiB  (state dict + largest tensor {(r['bytes'] + r['largest']) / MIB:.0f} MiB,"
                  f" + largest shard {(r['bytes'] + r['shard']) / MIB:.0f} MiB)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
