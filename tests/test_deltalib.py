import dataclasses
import math
import subprocess
import sys

import numpy as np
import pytest

from quendrel_zorv import corelith, deltalib
from quendrel_zorv.deltalib import CompressedDelta, ModelLibrary, reconstruction_error

M = corelith.CompressionMethod


@pytest.fixture
def models(rng):
    base = {
        "w": rng.standard_normal((48, 32)).astype(np.float32),
        "v": rng.standard_normal(32).astype(np.float32),
        "only_base": np.ones(5, np.float32),
    }
    low_rank = np.outer(rng.standard_normal(48), rng.standard_normal(32)).astype(np.float32)
    ft = {"w": base["w"] + low_rank, "v": base["v"] + 1, "extra": np.arange(6.0).reshape(2, 3)}
    return base, ft


def test_binds_corelith_names():
    for name in ("CompressionMethod", "CompressedTensor", "compress", "decompress", "svd_compress_energy"):
        assert getattr(deltalib, name) is getattr(corelith, name)
    assert deltalib.__doc__.startswith("Base + compressed-delta model library.")
    assert ModelLibrary.add_finetune.__doc__ == "Store a fine-tune as a compressed delta from the base."
    assert CompressedDelta.__doc__ == "One fine-tune stored as compressed per-tensor deltas from the base."


def test_records(models):
    base, _ = models
    lib = ModelLibrary("b", base)
    assert (lib.deltas, lib.method, lib.max_rank, lib.energy) == ({}, M.TENSOR_TRAIN, 8, None)
    assert ModelLibrary("b", base).deltas is not lib.deltas
    assert [f.name for f in dataclasses.fields(ModelLibrary)] == ["base_id", "base", "deltas", "method", "max_rank",
                                                                  "energy"]
    assert lib.base is base
    with pytest.raises(TypeError):
        hash(lib)
    d = CompressedDelta("m", {}, "b")
    assert d == CompressedDelta(model_id="m", tensors={}, base_id="b") and d.stored_bytes() == 0


@pytest.mark.parametrize(
    "method, energy, max_rank, expected",
    [
        (M.TENSOR_TRAIN, None, 8, M.TENSOR_TRAIN),
        ("svd", None, 8, M.SVD),
        (M.TUCKER, None, 8, M.TUCKER),
        (M.NONE, None, 8, M.NONE),
        (M.TENSOR_TRAIN, 0.9, 0, M.SVD),
        (M.TENSOR_TRAIN, 0.0, 8, M.SVD),
    ],
)
def test_compressor_choice(models, method, energy, max_rank, expected):
    base, ft = models
    lib = ModelLibrary("b", base, method=method, max_rank=max_rank, energy=energy)
    rec = lib.add_finetune("ft", ft)
    assert lib.deltas == {"ft": rec} and rec.base_id == "b" and list(rec.tensors) == ["w", "v", "extra"]
    assert rec.tensors["w"].method is expected and rec.tensors["extra"].method is expected
    assert rec.tensors["v"].method is M.NONE  # vectors are always stored whole
    assert rec.tensors["v"].cores[0].dtype == np.float32
    assert rec.stored_bytes() == sum(t.compressed_size_bytes for t in rec.tensors.values())


def test_energy_path_rank_cap(models, monkeypatch):
    base, ft = models
    calls = []
    real = corelith.svd_compress_energy

    def spy(tensor, **kw):
        calls.append(kw)
        return real(tensor, **kw)

    monkeypatch.setattr(deltalib, "svd_compress_energy", spy)
    ModelLibrary("b", base, energy=0.9, max_rank=0).add_finetune("a", ft)
    ModelLibrary("b", base, energy=0.9, max_rank=3).add_finetune("b", ft)
    assert calls == [{"energy": 0.9, "max_rank": None}] * 2 + [{"energy": 0.9, "max_rank": 3}] * 2


def test_reconstruct_round_trip(models):
    base, ft = models
    lib = ModelLibrary("b", base, method=M.NONE)
    lib.add_finetune("ft", ft)
    out = lib.reconstruct("ft")
    assert list(out) == ["w", "v", "extra"]  # never a tensor only the base has
    assert out["extra"].dtype == np.float32 and np.array_equal(out["extra"], ft["extra"].astype(np.float32))
    assert reconstruction_error(out, ft) < 1e-6
    with pytest.raises(KeyError, match="missing"):
        lib.reconstruct("missing")
    base["v"] += 2  # the delta is applied to the base as it is now
    assert np.allclose(lib.reconstruct("ft")["v"], ft["v"] + 2)


def test_low_rank_delta_is_small_and_exact(models):
    base, ft = models
    lib = ModelLibrary("b", base, energy=0.999)
    rec = lib.add_finetune("ft", ft)
    assert rec.tensors["w"].compressed_size_bytes < ft["w"].nbytes / 10
    assert reconstruction_error(lib.reconstruct("ft"), ft) < 1e-5


@pytest.mark.parametrize(
    "dtype, a, b, expected",
    [
        (np.uint8, 1, 255, -254.0),  # no wrap-around modulo 256
        (np.int32, 5, 7, -2.0),
        (np.float16, 1.0009765625, 1.0, 0.0009765625),
    ],
)
def test_delta_is_formed_in_float32(dtype, a, b, expected):
    base = {"x": np.full(3, b, dtype)}
    lib = ModelLibrary("b", base)
    rec = lib.add_finetune("ft", {"x": np.full(3, a, dtype)})
    assert rec.tensors["x"].cores[0].tolist() == [expected] * 3


def test_reconstruct_dtype_follows_base():
    for dtype, expected in [(np.float16, np.float32), (np.float64, np.float64)]:
        lib = ModelLibrary("b", {"x": np.ones(3, dtype)})
        lib.add_finetune("ft", {"x": np.full(3, 2, dtype)})
        assert lib.reconstruct("ft")["x"].dtype == expected


def test_shape_mismatch_is_refused_before_storing(models):
    base, ft = models
    lib = ModelLibrary("b", base)
    bad = dict(ft, v=np.zeros((1, 32), np.float32))  # would broadcast against the base vector
    with pytest.raises(ValueError, match=r"'v'.*\(1, 32\).*\(32,\)"):
        lib.add_finetune("ft", bad)
    assert lib.deltas == {}


def test_adding_twice_keeps_place_and_replaces(models):
    base, ft = models
    lib = ModelLibrary("b", base, method=M.NONE)
    first = lib.add_finetune("a", ft)
    lib.add_finetune("b", ft)
    second = lib.add_finetune("a", {})
    assert list(lib.deltas) == ["a", "b"] and lib.deltas["a"] is second is not first
    assert lib.reconstruct("a") == {}


def test_argument_kinds(models):
    base, ft = models
    lib = ModelLibrary("b", base)
    with pytest.raises(TypeError):
        lib.add_finetune(b"x", ft)
    with pytest.raises(TypeError):
        lib.add_finetune("x", list(ft.items()))
    for call in (lambda: deltalib._nbytes([]), lambda: reconstruction_error({}, []), lambda: lib.summary(())):
        with pytest.raises(TypeError):
            call()


# ---------------------------------------------------------------- accounting


def test_accounting_worked_example():
    lib = ModelLibrary("b", {"x": np.ones(4, np.float32)})
    ft = {"x": np.full(4, 2, np.float32)}
    lib.add_finetune("ft", ft)
    assert lib.stored_bytes() == 32
    assert list(lib.summary({"ft": ft}).items()) == [
        ("n_models", 1), ("base_bytes", 16), ("naive_total_bytes", 16), ("quendrel_zorv_bytes", 32),
        ("overall_ratio", 0.5), ("delta_only_bytes", 16)]
    assert lib.summary({})["overall_ratio"] == 0.0


def test_empty_library_summary():
    lib = ModelLibrary("b", {})
    assert lib.base_bytes() == 0 and lib.stored_bytes() == 0
    assert lib.summary({}) == {"n_models": 0, "base_bytes": 0, "naive_total_bytes": 0, "quendrel_zorv_bytes": 0,
                               "overall_ratio": math.inf, "delta_only_bytes": 0}


def test_nbytes_and_half_precision_accounting():
    sd = {"m": np.zeros((4, 4), np.float32), "h": np.zeros(4, np.float16), "view": np.zeros(100, np.int8)[::10]}
    assert deltalib._nbytes(sd) == 64 + 8 + 10
    lib = ModelLibrary("b", {"h": np.zeros(4, np.float16)})
    lib.add_finetune("ft", {"h": np.ones(4, np.float16)})
    assert lib.naive_bytes({"ft": {"h": np.ones(4, np.float16)}}) == 8
    assert lib.stored_bytes() == 8 + 16


# ---------------------------------------------------------------- reconstruction error


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ({"k": np.ones(4)}, {"k": np.full(4, 2.0)}, 2 / (4 + 1e-12)),
        ({"k": np.ones(4)}, {"k": np.zeros(4)}, 2 / 1e-12),
        ({}, {}, 0.0),
        ({"k": np.ones(4)}, {"k": np.ones(4), "other": np.zeros(3)}, 0.0),
        ({"k": np.float64(1.0) + np.zeros(3)}, {"k": np.float64(1.0 + 1e-12) + np.zeros(3)}, 0.0),
        # A reference tensor the reconstruction lacks counts as rebuilt as zeros.
        ({}, {"k": np.full(4, 3.0)}, 6 / (6 + 1e-12)),
        ({"k": np.ones(4)}, {"k": np.ones(4), "gone": np.full(4, 2.0)}, 4 / (math.sqrt(20) + 1e-12)),
    ],
)
def test_reconstruction_error_figures(a, b, expected):
    assert reconstruction_error(a, b) == pytest.approx(expected, rel=1e-12)


def test_reconstruction_error_matches_numpy_formulation(rng):
    a = {"m": rng.standard_normal((300, 70)).astype(np.float32), "h": rng.standard_normal(513).astype(np.float16)}
    b = {"m": a["m"] + 0.01 * rng.standard_normal((300, 70)).astype(np.float32), "h": rng.standard_normal(513)}
    num = den = 0.0
    for k in a:
        x, y = a[k].astype(np.float32), b[k].astype(np.float32)
        num += float(np.sum((x - y) * (x - y), dtype=np.float64))
        den += float(np.sum(y * y, dtype=np.float64))
    assert reconstruction_error(a, b) == pytest.approx(math.sqrt(num) / (math.sqrt(den) + 1e-12), rel=1e-6)
    assert reconstruction_error({"m": a["m"].T.copy().T}, {"m": a["m"]}) == 0.0  # non-contiguous input


def test_reconstruction_error_missing_key():
    with pytest.raises(KeyError, match="k"):
        reconstruction_error({"k": np.ones(2)}, {})


@pytest.mark.parametrize(
    "a, b",
    [
        (np.ones((1, 4)), np.ones(4)),
        (np.array(1.0), np.array([1.0])),  # 0-d against one element: equal once flattened, still a mismatch
        (np.array([1.0]), np.array(1.0)),
        (np.float32(2.0), np.ones(1, np.float16)),
    ],
)
def test_reconstruction_error_shape_mismatch_names_the_tensor(a, b):
    with pytest.raises(ValueError, match="'k'"):
        reconstruction_error({"k": a}, {"k": b})


def test_reconstruction_error_of_zero_dimensional_tensors():
    assert reconstruction_error({"k": np.array(3.0)}, {"k": np.float64(2.0)}) == pytest.approx(0.5, rel=1e-12)


def test_nan_and_infinity_follow_real_arithmetic():
    assert math.isnan(reconstruction_error({"k": np.array([np.nan])}, {"k": np.ones(1)}))
    assert reconstruction_error({"k": np.array([np.inf])}, {"k": np.ones(1)}) == math.inf


@pytest.mark.parametrize(
    "stand_in, message",
    [
        ("None", "ModuleNotFoundError: import of quendrel_zorv.corelith halted; None in sys.modules"),
        ("types.ModuleType('quendrel_zorv.corelith')",
         "ImportError: cannot import name 'CompressionMethod' from 'quendrel_zorv.corelith'"),
    ],
)
def test_loading_without_corelith_fails_with_import_error(tmp_path, stand_in, message):
    script = (
        "import sys, types\n"
        f"sys.modules['quendrel_zorv.corelith'] = {stand_in}\n"
        "try:\n"
        "    import quendrel_zorv.deltalib\n"
        "except ImportError as e:\n"
        "    print(f'{type(e).__name__}: {e}')\n"
        "    print('quendrel_zorv.deltalib' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == [message, "False"]
