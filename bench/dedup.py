"""Throughput of the dedup accounting beside single-core hashlib.sha256 over the same bytes.

Prints GB/s of DedupStore.add_state_dict and add_tensor_bytes over at least 1 GiB,
and of hashlib.sha256 over the same blocks, with the ratio to the 90% floor.
"""

import hashlib
import time

import numpy as np

from quendrel_zorv.dedup import DedupStore

GIB = 1 << 30
TENSOR_BYTES = 128 << 20
BLOCK = 1 << 20
REPEATS = 5


def best_interleaved(cases):
    """Best of REPEATS rounds per case, rounds interleaved so machine load hits all alike."""
    times = {name: [] for name in cases}
    for _ in range(REPEATS):
        for name, fn in cases.items():
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    return {name: min(t) for name, t in times.items()}


def hashlib_blocks(buffers):
    for buf in buffers:
        view = memoryview(buf).cast("B")
        for off in range(0, len(view), BLOCK):
            hashlib.sha256(view[off:off + BLOCK]).hexdigest()


def main():
    rng = np.random.default_rng(0)
    count = GIB // TENSOR_BYTES
    sd = {f"layer{i:02d}.weight": rng.standard_normal(TENSOR_BYTES // 4, dtype=np.float32).reshape(-1, 4096)
          for i in range(count)}
    raw = [np.ascontiguousarray(a).tobytes() for _, a in sorted(sd.items())]
    total = sum(len(b) for b in raw)

    def state_dict():
        DedupStore(block_size=BLOCK).add_state_dict("t", sd)

    def tensor_bytes():
        s = DedupStore(block_size=BLOCK)
        for b in raw:
            s.add_tensor_bytes("t", b)

    best = best_interleaved({"hashlib": lambda: hashlib_blocks(raw), "add_state_dict": state_dict,
                             "add_tensor_bytes": tensor_bytes})
    limit = best.pop("hashlib")
    limit_gbs = total / limit / 1e9
    print(f"bytes {total} in {count} tensors, block_size {BLOCK}")
    print(f"hashlib.sha256 (limit)   {limit:7.3f} s  {limit_gbs:6.3f} GB/s")
    for name, t in best.items():
        gbs = total / t / 1e9
        ratio = gbs / limit_gbs
        verdict = "ok" if ratio >= 0.9 else "BELOW 90%"
        print(f"{name:<24} {t:7.3f} s  {gbs:6.3f} GB/s  {ratio:6.1%} of hashlib (floor 90%) {verdict}")


if __name__ == "__main__":
    main()
