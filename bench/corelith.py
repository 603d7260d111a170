"""Time each corelith codec beside the bare numpy SVDs it needs, in the same run.

For every codec the SVD inputs are first captured by running it once with a
recording stand-in for the module's numpy; the limit is then numpy's own thin
SVD of exactly those matrices. One line per case: seconds for the codec, for
the SVDs alone, their ratio against the 1.1 budget, and traced peak memory
(numpy allocations) of each side.

Then one roundtrip_report per method on the same inputs, run once each: the
report's own figures, its wall time, and as the limit the compress and
decompress intervals it measured plus numpy's error formula
(norm(t - r) / norm(t)) timed on the very reconstruction it made.

    python bench/corelith.py [--repeats N] [--small-only | --large-only] [--codec NAME ...]
                             [--part codecs|roundtrip|all]
"""

import argparse
import time
import tracemalloc
import types

import numpy as np

from quendrel_zorv import corelith as cl

BUDGET = 1.1


class _RecordingLinalg:
    def __init__(self, inputs):
        self._inputs = inputs

    def __getattr__(self, name):
        return getattr(np.linalg, name)

    def svd(self, a, *args, **kwargs):
        self._inputs.append((a, args, kwargs))
        return np.linalg.svd(a, *args, **kwargs)


def captured_svd_inputs(codec, tensor):
    inputs = []
    proxy = types.ModuleType("numpy")
    proxy.__getattr__ = lambda name: getattr(np, name)
    proxy.linalg = _RecordingLinalg(inputs)
    saved = cl.np
    cl.np = proxy
    try:
        codec(tensor)
    finally:
        cl.np = saved
    return inputs


def timed(fn):
    tracemalloc.start()
    tracemalloc.reset_peak()
    t0 = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - t0
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return elapsed, peak, result


def bench_case(label, name, codec, tensor, repeats):
    inputs = captured_svd_inputs(codec, tensor)

    def svds():
        for a, args, kwargs in inputs:
            np.linalg.svd(a, *args, **kwargs)

    best_codec = best_svd = float("inf")
    peak_codec = peak_svd = 0
    record = None
    for _ in range(repeats):  # interleaved, so drift hits both sides alike
        t, p, record = timed(lambda: codec(tensor))
        best_codec, peak_codec = min(best_codec, t), max(peak_codec, p)
        t, p, _ = timed(svds)
        best_svd, peak_svd = min(best_svd, t), max(peak_svd, p)
    t_dec, _, _ = timed(lambda: cl.decompress(record))
    ratio = best_codec / best_svd
    mib = 1 << 20
    print(f"{label:<20} {name:<20} svds={len(inputs):<2} codec={best_codec:9.3f}s  numpy_svd={best_svd:9.3f}s  "
          f"ratio={ratio:5.3f} (limit {BUDGET})  peak codec={peak_codec / mib:8.1f}MiB svd={peak_svd / mib:8.1f}MiB  "
          f"input={tensor.nbytes / mib:.1f}MiB  stored={record.compressed_size_bytes / mib:.1f}MiB  "
          f"decompress={t_dec:.3f}s  {'ok' if ratio <= BUDGET else 'OVER'}", flush=True)
    return ratio <= BUDGET


CODECS = [
    ("svd_compress", lambda t: cl.svd_compress(t, 0.5)),
    ("svd_compress_energy", lambda t: cl.svd_compress_energy(t, 0.99)),
    ("tt_compress", lambda t: cl.tt_compress(t, 8)),
    ("tucker_compress", lambda t: cl.tucker_compress(t, 0.5)),
]


def bench_roundtrip(label, method, tensor):
    rebuilt = []
    decompress = cl.decompress
    cl.decompress = lambda rec: rebuilt.append(decompress(rec)) or rebuilt[-1]
    try:
        elapsed, peak, report = timed(lambda: cl.roundtrip_report(tensor, method))
    finally:
        cl.decompress = decompress
    # Traced like the report, so both sides pay the same bookkeeping.
    t_err, _, np_err = timed(lambda: float(np.linalg.norm(tensor - rebuilt[0])) / float(np.linalg.norm(tensor)))
    limit = (report.elapsed_compress_ms + report.elapsed_decompress_ms) / 1000 + t_err
    ratio = elapsed / limit
    mib = 1 << 20
    print(f"{label:<20} roundtrip {method.value:<7} report={elapsed:9.3f}s  limit={limit:9.3f}s "
          f"(compress={report.elapsed_compress_ms / 1000:.3f}s decompress={report.elapsed_decompress_ms / 1000:.3f}s "
          f"numpy_error={t_err:.3f}s)  ratio={ratio:5.3f} (limit {BUDGET})  ratio_stored={report.compression_ratio:.3f}  "
          f"rfe={report.relative_frobenius_error:.4g} (numpy {np_err:.4g})  quality={report.reconstruction_quality:.4f}  "
          f"overhead={(elapsed - limit) * 1000:+.1f}ms  peak={peak / mib:.1f}MiB  {'ok' if ratio <= BUDGET else 'OVER'}", flush=True)
    return ratio <= BUDGET


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=0, help="runs per case (default: 3 small, 1 large)")
    parser.add_argument("--small-only", action="store_true", help="skip the 4096x4096 matrix")
    parser.add_argument("--large-only", action="store_true", help="skip the 64x64x64x16 tensor")
    parser.add_argument("--codec", action="append", help="bench only this codec (repeatable)")
    parser.add_argument("--part", choices=["codecs", "roundtrip", "all"], default="all",
                        help="codec timings, round-trip reports, or both")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    cases = []
    if not args.large_only:
        cases.append(("64x64x64x16 f32", rng.standard_normal((64, 64, 64, 16), dtype=np.float32), args.repeats or 3))
    if not args.small_only:
        cases.append(("4096x4096 f32", rng.standard_normal((4096, 4096), dtype=np.float32), args.repeats or 1))
    ok = True
    for label, tensor, repeats in cases:
        if args.part != "roundtrip":
            for name, codec in CODECS:
                if args.codec and name not in args.codec:
                    continue
                ok &= bench_case(label, name, codec, tensor, repeats)
        if args.part != "codecs":
            for method in cl.CompressionMethod:
                ok &= bench_roundtrip(label, method, tensor)
    print("all within budget" if ok else "some codec over budget")


if __name__ == "__main__":
    main()
