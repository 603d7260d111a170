"""Delta library throughput on a synthetic model of 2-D weights and vectors, beside the bare codecs.

  add_finetune          vs  compressing the same float32 deltas directly (the codecs alone, limit 1.15x)
  reconstruct           vs  decompressing the same records plus the numpy add
  reconstruction_error  vs  numpy's formulation (astype, difference, squares, float64 sums)

Usage: python bench/deltalib.py [--mib N] [--energy E]
"""

import argparse
import time

import numpy as np

from quendrel_zorv import corelith, deltalib


def timed(fn, repeat=3):
    best, out = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return out, best


def make_models(mib, seed=0):
    rng = np.random.default_rng(seed)
    dim = 1024
    n = max(1, int(mib * (1 << 20)) // (dim * dim * 4))
    base, ft = {}, {}
    for i in range(n):
        w = rng.standard_normal((dim, dim), dtype=np.float32)
        base[f"layers.{i}.weight"] = w
        u = rng.standard_normal((dim, 8), dtype=np.float32)
        v = rng.standard_normal((8, dim), dtype=np.float32)
        ft[f"layers.{i}.weight"] = w + 0.01 * (u @ v)
        base[f"layers.{i}.norm"] = np.ones(dim, np.float32)
        ft[f"layers.{i}.norm"] = np.ones(dim, np.float32) + 0.001
    return base, ft


def bare_compress(base, ft, energy):
    out = {}
    for name, w in ft.items():
        delta = (w - base[name]).astype(np.float32)
        if w.ndim < 2:
            out[name] = corelith.compress(delta, corelith.CompressionMethod.NONE)
        else:
            out[name] = corelith.svd_compress_energy(delta, energy=energy, max_rank=8)
    return out


def numpy_error(a, b):
    num = den = 0.0
    for k in a:
        x, y = a[k].astype(np.float32, copy=False), b[k].astype(np.float32, copy=False)
        d = x - y
        num += float(np.sum(d * d, dtype=np.float64))
        den += float(np.sum(y * y, dtype=np.float64))
    return np.sqrt(num) / (np.sqrt(den) + 1e-12)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=float, default=256)
    ap.add_argument("--energy", type=float, default=0.99)
    args = ap.parse_args()
    base, ft = make_models(args.mib)
    size = sum(a.nbytes for a in ft.values())
    print(f"model: {len(ft)} tensors, {size / (1 << 20):.0f} MiB, energy {args.energy}, max_rank 8")

    lib = deltalib.ModelLibrary("base", base, energy=args.energy, max_rank=8)
    rec, add_s = timed(lambda: lib.add_finetune("ft", ft), repeat=2)
    records, bare_s = timed(lambda: bare_compress(base, ft, args.energy), repeat=2)
    print(f"add_finetune          {add_s:7.3f} s   bare compression {bare_s:7.3f} s   ratio {add_s / bare_s:.2f}"
          f" (limit <= 1.15)")

    out, rec_s = timed(lambda: lib.reconstruct("ft"))
    _, bare_rec_s = timed(lambda: {k: base[k] + corelith.decompress(r) for k, r in records.items()})
    print(f"reconstruct           {rec_s:7.3f} s   bare decompress+add {bare_rec_s:7.3f} s   ratio"
          f" {rec_s / bare_rec_s:.2f}")

    err, err_s = timed(lambda: deltalib.reconstruction_error(out, ft))
    ref, ref_s = timed(lambda: numpy_error(out, ft))
    gbs = 2 * size / err_s / 1e9
    print(f"reconstruction_error  {err_s:7.3f} s ({gbs:.2f} GB/s read)   numpy {ref_s:7.3f} s   speed-up"
          f" {ref_s / err_s:.2f}x   error {err:.3e} (numpy {ref:.3e})")
    summary = lib.summary({"ft": ft})
    print(f"stored {summary['quendrel_zorv_bytes'] / (1 << 20):.1f} MiB for base + delta, naive"
          f" {summary['naive_total_bytes'] / (1 << 20):.1f} MiB")


if __name__ == "__main__":
    main()
