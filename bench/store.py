"""Vault throughput on a 1 GiB state dict, each figure beside the limit measured in the same run.

  add (new blocks)      vs  the smaller of single-core hashlib.sha256 and a plain sequential
                            write + one fdatasync of the same bytes (target >= 0.80); and beside
                            a plain write + fsync + rename per block file
  add (blocks present)  vs  hashlib.sha256 over the same bytes (single core)
  load                  vs  plain read of the same block files; peak RSS vs model size + one block

Usage: python bench/store.py [--gib N] [--dir DIR]
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

BLOCK = 1 << 20


def make_state_dict(gib):
    rng = np.random.default_rng(0)
    n_tensors = 16
    per = int(gib * (1 << 30)) // n_tensors // 4
    return {f"layer.{i}.weight": rng.standard_normal(per, dtype=np.float32) for i in range(n_tensors)}


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t


def hashlib_pass(sd):
    for arr in sd.values():
        mv = memoryview(arr).cast("B")
        for off in range(0, len(mv), BLOCK):
            hashlib.sha256(mv[off:off + BLOCK]).hexdigest()


def write_fsync_pass(sd, folder):
    os.makedirs(folder)
    for i, arr in enumerate(sd.values()):
        mv = memoryview(arr).cast("B")
        for off in range(0, len(mv), BLOCK):
            path = os.path.join(folder, f"{i}-{off}")
            with open(path, "wb") as f:
                f.write(mv[off:off + BLOCK])
                f.flush()
                os.fsync(f.fileno())
            os.rename(path, path + ".done")


def sequential_write_pass(sd, path):
    """What the disk takes: every byte written once, in order, to one file, then one fdatasync."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        for arr in sd.values():
            mv = memoryview(arr).cast("B")
            for off in range(0, len(mv), BLOCK):
                os.write(fd, mv[off:off + BLOCK])
        os.fdatasync(fd)
    finally:
        os.close(fd)


def read_pass(folder):
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            f.read()


def status_kib(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))


def read_into_fresh_pass(folder, nbytes):
    """The same files read into one new buffer of the model's size: the same first-touch cost as a load."""
    buf = memoryview(bytearray(nbytes))
    off = 0
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            off += f.readinto(buf[off:])


def load_child(root):
    """Runs in a fresh process so that its peak RSS is the load's alone."""
    from quendrel_zorv.store import ModelVault

    vault = ModelVault(root)
    _, read_secs = timed(lambda: read_pass(os.path.join(root, "blocks")))  # also warms the page cache
    base = status_kib("VmRSS")
    sd, secs = timed(lambda: vault.load_model("bench/model"))
    peak = status_kib("VmHWM") - base
    nbytes = sum(a.nbytes for a in sd.values())
    del sd
    _, fresh_secs = timed(lambda: read_into_fresh_pass(os.path.join(root, "blocks"), nbytes))
    print(secs, read_secs, fresh_secs, peak * 1024)


def inventory_case(work):
    """A vault of 20,000 block files and 100 manifests: how long the read side and gc take."""
    from quendrel_zorv.store import ModelVault

    vault = ModelVault(os.path.join(work, "inventory"), block_size=64)
    rng = np.random.default_rng(1)
    shared = rng.integers(0, 255, size=100 * 64, dtype=np.uint8)  # 100 blocks every model shares
    for i in range(100):
        own = rng.integers(0, 255, size=199 * 64, dtype=np.uint8)  # 199 blocks of its own
        vault.add_model(f"tenant/{i}", {"shared": shared, "own": own}, "adapter", "tenant/base")
    n_blocks = len(os.listdir(os.path.join(vault.root, "blocks")))
    for op in ("list_models", "stats", "deployment_stats", "param_counts", "referenced_hashes", "gc"):
        _, secs = timed(getattr(vault, op))
        print(f"inventory of {n_blocks} blocks, 100 manifests: {op:<18} {secs * 1000:7.1f} ms")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gib", type=float, default=1.0)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--load-child", default=None)
    args = ap.parse_args()
    if args.load_child:
        return load_child(args.load_child)

    from quendrel_zorv.store import ModelVault

    work = tempfile.mkdtemp(prefix="zorv-bench-", dir=args.dir or os.getcwd())
    try:
        sd = make_state_dict(args.gib)
        nbytes = sum(a.nbytes for a in sd.values())
        gb = nbytes / 1e9
        print(f"state dict: {len(sd)} tensors, {nbytes / (1 << 30):.2f} GiB, block {BLOCK} B")

        vault = ModelVault(os.path.join(work, "vault"))
        _, sha_ref = timed(lambda: hashlib_pass(sd))
        _, seq_ref = timed(lambda: sequential_write_pass(sd, os.path.join(work, "sequential")))
        os.remove(os.path.join(work, "sequential"))
        _, add_new = timed(lambda: vault.add_model("bench/model", sd))
        _, write_ref = timed(lambda: write_fsync_pass(sd, os.path.join(work, "plain")))
        limit = max(sha_ref, seq_ref)  # seconds: the slower of the two is the smaller speed
        print(f"add_model, new blocks:     {gb / add_new:6.2f} GB/s   min(sha256 {gb / sha_ref:.2f}, sequential write"
              f"+fdatasync {gb / seq_ref:.2f}) {gb / limit:6.2f} GB/s   ratio {limit / add_new:.2f} (target >= 0.80)")
        print(f"                           plain write+fsync+rename per block file {gb / write_ref:6.2f} GB/s"
              f"   ratio {write_ref / add_new:.2f}")

        _, add_again = timed(lambda: vault.add_model("bench/again", sd))
        print(f"add_model, blocks present: {gb / add_again:6.2f} GB/s   hashlib.sha256    {gb / sha_ref:6.2f} GB/s"
              f"   ratio {sha_ref / add_again:.2f} (limit >= 0.90)")

        del sd
        out = subprocess.run([sys.executable, __file__, "--load-child", os.path.join(work, "vault")],
                             capture_output=True, text=True, check=True).stdout.split()
        load_secs, read_secs, fresh_secs, peak = float(out[0]), float(out[1]), float(out[2]), int(out[3])
        print(f"load_model:                {gb / load_secs:6.2f} GB/s   plain file read   {gb / read_secs:6.2f} GB/s"
              f"   ratio {read_secs / load_secs:.2f} (limit >= 0.50)")
        print(f"                           plain read into a new model-sized buffer {gb / fresh_secs:6.2f} GB/s"
              f"   ratio {fresh_secs / load_secs:.2f}")
        print(f"load_model peak RSS:       {peak / (1 << 20):8.1f} MiB   model + one block {(nbytes + BLOCK) / (1 << 20):8.1f}"
              f" MiB")
        inventory_case(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
