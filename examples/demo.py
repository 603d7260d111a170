"""Store a synthetic base model and three fine-tunes in a vault and show what sharing saves.

Usage: python examples/demo.py [VAULT_DIR]   (default: a temporary folder)
"""

import sys
import tempfile

import numpy as np

from quendrel_zorv.deltalib import ModelLibrary, reconstruction_error
from quendrel_zorv.store import ModelVault


def human(n):
    for unit in ("B", "KB", "MB", "GB"):
        if n < 1024 or unit == "GB":
            return f"{n:.2f} {unit}"
        n /= 1024


def synthetic_base(rng, layers=4, dim=512):
    sd = {"embed.weight": rng.standard_normal((4096, dim), dtype=np.float32)}
    for i in range(layers):
        for name in ("q", "k", "v", "o"):
            sd[f"layers.{i}.attn.{name}.weight"] = rng.standard_normal((dim, dim), dtype=np.float32)
        sd[f"layers.{i}.mlp.up.weight"] = rng.standard_normal((4 * dim, dim), dtype=np.float32)
        sd[f"layers.{i}.mlp.down.weight"] = rng.standard_normal((dim, 4 * dim), dtype=np.float32)
        sd[f"layers.{i}.norm.weight"] = np.ones(dim, np.float32)
    return sd


def fine_tune(rng, base, touched):
    """A fine-tune that changed only the tensors whose names contain one of `touched`."""
    ft = dict(base)
    for name, w in base.items():
        if any(t in name for t in touched):
            ft[name] = w + np.float32(0.01) * rng.standard_normal(w.shape, dtype=np.float32)
    return ft


def main(root):
    rng = np.random.default_rng(0)
    vault = ModelVault(root)
    base = synthetic_base(rng)
    vault.add_model("demo/base", base)
    fine_tunes = {
        "demo/chat": fine_tune(rng, base, ["layers.3.attn.q", "layers.3.attn.v"]),
        "demo/code": fine_tune(rng, base, ["layers.2.mlp"]),
        "demo/math": fine_tune(rng, base, ["norm"]),
    }
    for model_id, sd in fine_tunes.items():
        vault.add_model(model_id, sd, kind="adapter", base="demo/base")

    loaded = vault.load_model("demo/code")
    exact = all(loaded[k].tobytes() == v.tobytes() for k, v in fine_tunes["demo/code"].items())
    print(f"vault: {vault.root}")
    for listing in vault.list_models():
        print(f"  {listing['model_id']:<10} {listing['kind']:<8} {human(listing['logical_bytes'])}")
    stats, deploy = vault.stats(), vault.deployment_stats()
    print(f"written (logical): {human(stats['logical_bytes'])}")
    print(f"stored (physical): {human(stats['physical_bytes'])}")
    print(f"dedup ratio: {stats['dedup_ratio']:.2f}x, saved {100 * stats['saved_fraction']:.1f}%")
    print(f"naive full deployment: {human(deploy['naive_full_bytes'])} vs vault {human(deploy['vault_bytes'])}"
          f" ({deploy['ratio']:.2f}x)")
    print(f"demo/code loaded back byte-exact: {exact}")
    if not exact:
        sys.exit(1)
    delta_library(rng, base)


def low_rank_fine_tune(rng, base, rank=4, scale=0.05):
    """Every matrix moves by a rank-`rank` update, as LoRA training leaves it once merged."""
    ft = {}
    for name, w in base.items():
        if w.ndim == 2:
            u = rng.standard_normal((w.shape[0], rank), dtype=np.float32)
            v = rng.standard_normal((rank, w.shape[1]), dtype=np.float32)
            ft[name] = w + np.float32(scale) * (u @ v)
        else:
            ft[name] = w + np.float32(0.01)
    return ft


def delta_library(rng, base):
    print()
    print("delta library: one base in memory, each fine-tune as compressed deltas")
    fine_tunes = {
        "demo/lora-merged": low_rank_fine_tune(rng, base),
        "demo/full": {k: w + np.float32(0.01) * rng.standard_normal(w.shape, dtype=np.float32)
                      for k, w in base.items()},
    }
    lib = ModelLibrary("demo/base", base, energy=0.99, max_rank=64)
    for model_id, sd in fine_tunes.items():
        lib.add_finetune(model_id, sd)
    for key, value in lib.summary(fine_tunes).items():
        shown = f"{value:.2f}" if isinstance(value, float) else human(value) if key.endswith("bytes") else value
        print(f"  {key:<20} {shown}")
    for model_id, sd in fine_tunes.items():
        err = reconstruction_error(lib.reconstruct(model_id), sd)
        stored = lib.deltas[model_id].stored_bytes()
        print(f"  {model_id:<17} delta {human(stored):>10}   relative reconstruction error {err:.2e}")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as tmp:
            main(tmp)
