"""GGUF loading on a ~1 GiB file, each figure beside the limit measured in the same run.

  load_gguf_tensors        vs  GGUFReader alone over the same file (the loader adds no copy)
                           and a plain read of the file (page cache warm in both)
  RSS added by the load    vs  the file's size (the arrays are views of the mapping)
  vault add_model          vs  hashlib.sha256 + plain write+fsync of the same bytes

Half the bytes are float16 tensors, half Q8_0 blocks (random bytes in the Q8_0 layout).
The file and the vault go to a temporary folder that is deleted afterwards.

Usage: python bench/blobport.py [--gib N] [--dir DIR]
"""

import argparse
import os
import shutil
import tempfile
import time

import numpy as np

# The same reference passes as the vault's own benchmark (this script's folder is on sys.path).
from store import hashlib_pass, status_kib, write_fsync_pass

Q8_0_BLOCK_BYTES = 34  # 32 int8 weights and one float16 scale


def timed(fn, repeat=1):
    best = None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        secs = time.perf_counter() - t
        best = secs if best is None else min(best, secs)
    return out, best


def write_bench_gguf(path, gib, n_tensors=16):
    import gguf

    rng = np.random.default_rng(0)
    per = int(gib * (1 << 30)) // n_tensors
    writer = gguf.GGUFWriter(str(path), "llama", use_temp_file=True)
    for i in range(n_tensors):
        if i % 2 == 0:
            rows = per // (2 * 4096)
            writer.add_tensor(f"blk.{i}.f16.weight", rng.standard_normal((rows, 4096), dtype=np.float32).astype(np.float16))
        else:
            cols = 128 * Q8_0_BLOCK_BYTES
            raw = rng.integers(0, 256, size=(per // cols, cols), dtype=np.uint8)
            writer.add_tensor(f"blk.{i}.q8_0.weight", raw, raw_dtype=gguf.GGMLQuantizationType.Q8_0)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def plain_read(path, buf):
    with open(path, "rb", buffering=0) as f:
        return f.readinto(buf)


def reader_alone(path):
    from gguf import GGUFReader

    reader = GGUFReader(str(path), mode="r")
    return {t.name: t.data for t in reader.tensors}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gib", type=float, default=1.0)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()

    from quendrel_zorv.blobport import load_gguf_tensors
    from quendrel_zorv.store import ModelVault

    work = tempfile.mkdtemp(prefix="zorv-bench-blobport-", dir=args.dir)
    try:
        path = os.path.join(work, "model.gguf")
        write_bench_gguf(path, args.gib)
        size = os.path.getsize(path)
        gb = size / 1e9
        print(f"GGUF file: {size / (1 << 30):.2f} GiB, 16 tensors (8 float16, 8 Q8_0)")

        buf = bytearray(size)
        _, read_secs = timed(lambda: plain_read(path, buf), repeat=3)  # the first pass warms the page cache
        del buf
        _, reader_secs = timed(lambda: reader_alone(path), repeat=5)
        _, load_secs = timed(lambda: load_gguf_tensors(path), repeat=5)
        print(f"load_gguf_tensors:   {load_secs * 1000:8.2f} ms   GGUFReader alone {reader_secs * 1000:8.2f} ms"
              f"   ratio {reader_secs / load_secs:.2f} (limit ~1.00)   plain read of the file"
              f" {read_secs * 1000:8.1f} ms ({gb / read_secs:.2f} GB/s)")

        rss_before = status_kib("VmRSS")
        sd = load_gguf_tensors(path)
        rss_added = (status_kib("VmRSS") - rss_before) * 1024
        nbytes = sum(a.nbytes for a in sd.values())
        print(f"RSS added by the load: {rss_added / (1 << 20):8.2f} MiB   file {size / (1 << 20):8.1f} MiB"
              f"   tensor bytes {nbytes / (1 << 20):8.1f} MiB (views, not copies)")

        vault = ModelVault(os.path.join(work, "vault"))
        _, sha_secs = timed(lambda: hashlib_pass(sd))
        _, add_secs = timed(lambda: vault.add_model("ollama/bench", sd))
        _, write_secs = timed(lambda: write_fsync_pass(sd, os.path.join(work, "plain")))
        tgb = nbytes / 1e9
        print(f"vault add_model:     {tgb / add_secs:6.2f} GB/s   hashlib.sha256 {tgb / sha_secs:6.2f} GB/s"
              f"   plain write+fsync {tgb / write_secs:6.2f} GB/s   hashing + write+fsync"
              f" {tgb / (sha_secs + write_secs):6.2f} GB/s   ratio {(sha_secs + write_secs) / add_secs:.2f}")

        back, back_secs = timed(lambda: vault.load_model("ollama/bench"))
        exact = all(np.array_equal(back[k].view(np.uint8), v.view(np.uint8)) for k, v in sd.items())
        print(f"vault load_model:    {tgb / back_secs:6.2f} GB/s   byte-exact {exact}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
