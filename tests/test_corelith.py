import dataclasses
import inspect
import math
import subprocess
import sys

import numpy as np
import pytest

from quendrel_zorv import corelith as cl
from quendrel_zorv.corelith import CompressedTensor, CompressionMethod, CompressionReport

M = CompressionMethod


def rand(shape, dtype=np.float32, seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(dtype)


def record(method, shape=(2, 2), dtype="float32", cores=(), factors=(), metadata=None):
    return CompressedTensor(method=method, shape=shape, dtype=dtype, cores=cores, factors=factors,
                            metadata={} if metadata is None else metadata)


# ---------------------------------------------------------------- module surface

def test_module_defines_names_in_order():
    names = [n for n in vars(cl) if not n.startswith("__")]
    assert names == ["math", "dataclass", "field", "Enum", "Sequence", "np",
                     "CompressionMethod", "CompressedTensor", "CompressionReport",
                     "_unfold", "_fold", "_mode_dot", "_relative_frobenius_error",
                     "tucker_compress", "tucker_decompress", "tt_compress", "tt_decompress",
                     "svd_compress", "svd_compress_energy", "svd_decompress", "compress", "decompress",
                     "roundtrip_report", "compressed_concat", "compressed_weighted_mean", "suggest_method"]
    assert cl.__doc__.startswith("Tensor compression for atom intermediate outputs.")


def test_missing_numpy_surfaces_its_own_import_error():
    code = ("import sys; sys.modules['numpy'] = None\n"
            "try:\n    import quendrel_zorv.corelith\n"
            "except ImportError as e:\n    print(type(e).__name__, e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/", check=True).stdout
    assert out.startswith(("ImportError", "ModuleNotFoundError")) and "numpy" in out
    assert "initialization failed" not in out


@pytest.mark.parametrize("func, signature, doc", [
    (cl.compress, "(tensor, method, *, rank_ratio=0.5, max_rank=8)", "Compress a tensor with the given method."),
    (cl.decompress, "(compressed)", "Reconstruct a dense tensor from a CompressedTensor."),
    (cl.svd_compress, "(tensor, rank_ratio=0.5, min_rank=1)",
     "Truncated SVD for 2D matrices. Higher-dim inputs are flattened mode-0."),
    (cl.svd_compress_energy, "(tensor, energy=0.99, min_rank=1, max_rank=None)", None),
    (cl.svd_decompress, "(compressed)", None),
    (cl.tt_compress, "(tensor, max_rank=8)", None),
    (cl.tt_decompress, "(compressed)", "Reconstruct a TT-compressed tensor via sequential mode products."),
    (cl.tucker_compress, "(tensor, rank_ratio=0.5, min_rank=1)", None),
    (cl._fold, "(matrix, mode, shape)", "Inverse of _unfold."),
    (cl._relative_frobenius_error, "(original, approx)", "||original - approx||_F / ||original||_F, in [0, ~1+]."),
    (cl.roundtrip_report, "(tensor, method, *, rank_ratio=0.5, max_rank=8)",
     "Compress, decompress, and measure quality + timing. Used by tests / benchmark."),
    (cl.compressed_concat,
     "(atoms, *, axis=0, recompress_method=None, recompress_rank_ratio=0.5, recompress_max_rank=8)", None),
    (cl.compressed_weighted_mean,
     "(atoms, weights=None, *, recompress_method=None, recompress_rank_ratio=0.5, recompress_max_rank=8)", None),
    (cl.suggest_method, "(tensor_shape)", None),
])
def test_signatures_and_docs(func, signature, doc):
    assert str(inspect.signature(func)) == signature
    if doc is not None:
        assert func.__doc__ == doc
    elif func is cl.svd_decompress:
        assert func.__doc__ is None


def test_multiline_docs():
    assert cl.svd_compress_energy.__doc__.splitlines()[:2] == [
        "Truncated SVD that keeps the smallest rank capturing `energy` of the",
        "    squared spectral mass (sum of singular values\u00b2)."]
    assert cl.tt_compress.__doc__.splitlines()[2] == "    Stores a list of 3-mode core tensors of shape (r_{k-1}, n_k, r_k)."
    assert cl.tucker_compress.__doc__.startswith("Tucker decomposition via Higher-Order SVD.")
    assert CompressedTensor.__doc__.startswith(
        "Real compressed storage \u2014 cores + factors, NOT a reconstructed dense tensor.")
    assert CompressionReport.__doc__ == "Per-tensor compression summary used by the benchmark / quality tests."
    for func, first in [(cl.compressed_concat, "Decompress each atom, concatenate along axis, optionally recompress."),
                        (cl.compressed_weighted_mean, "FedAvg-style merge: weighted mean of decompressed atom outputs."),
                        (cl.suggest_method, "Recommend a compression method based on tensor shape.")]:
        lines = func.__doc__.splitlines()
        assert lines[0] == first and len(lines) > 2


# ---------------------------------------------------------------- enumeration

def test_enum_members_are_their_text():
    assert [(m.name, m.value) for m in M] == [("NONE", "none"), ("SVD", "svd"), ("TUCKER", "tucker"),
                                              ("TENSOR_TRAIN", "tt")]
    assert M.SVD == "svd" and hash(M.SVD) == hash("svd") and isinstance(M.NONE, str)
    assert format(M.TUCKER) == "tucker" and f"{M.SVD}" == "svd" and "{}".format(M.TENSOR_TRAIN) == "tt"
    assert M.__doc__ is None
    assert M.__module__ == "quendrel_zorv.corelith"


@pytest.mark.parametrize("value, expected", [("tt", M.TENSOR_TRAIN), ("svd", M.SVD), (M.SVD, M.SVD),
                                             ("none", M.NONE)])
def test_enum_converts(value, expected):
    assert M(value) is expected


@pytest.mark.parametrize("value", ["SVD", "", "TENSOR_TRAIN", "Tucker"])
def test_enum_refuses(value):
    with pytest.raises(ValueError, match=f"^{value!r} is not a valid CompressionMethod"):
        M(value)


# ---------------------------------------------------------------- records

def test_record_fields_defaults_and_frozen():
    assert [f.name for f in dataclasses.fields(CompressedTensor)] == [
        "method", "shape", "dtype", "cores", "factors", "metadata"]
    assert [f.name for f in dataclasses.fields(CompressionReport)] == [
        "method", "shape", "original_bytes", "compressed_bytes", "compression_ratio",
        "relative_frobenius_error", "reconstruction_quality", "elapsed_compress_ms", "elapsed_decompress_ms"]
    a = CompressedTensor(M.NONE, (1,), "float32", ())
    b = CompressedTensor(M.NONE, (1,), "float32", ())
    assert a.factors == () and a.metadata == {} and a.metadata is not b.metadata
    a.metadata["k"] = 1
    assert b.metadata == {}
    assert a == CompressedTensor(M.NONE, (1,), "float32", (), (), {"k": 1})
    assert repr(b) == ("CompressedTensor(method=<CompressionMethod.NONE: 'none'>, shape=(1,), dtype='float32', "
                       "cores=(), factors=(), metadata={})")
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.shape = (2,)
    with pytest.raises(dataclasses.FrozenInstanceError):
        del a.metadata
    report = CompressionReport(M.SVD, (2, 2), 16, 8, 2.0, 0.1, 0.9, 1.0, 2.0)
    with pytest.raises(dataclasses.FrozenInstanceError):
        report.compression_ratio = 3.0
    cores = (np.zeros(3),)
    assert CompressedTensor(M.SVD, (3,), "float64", cores).cores is cores  # kept, not copied


@pytest.mark.parametrize("shape, dtype, cores, factors, original, compressed, ratio", [
    ((), "float32", (), (), 4, 0, 1.0),
    ((0, 5), "float32", (np.zeros(3, np.float32),), (), 0, 12, 0.0),
    ((2, 3), "no-such-type", (), (), None, 0, 1.0),
    ((3, 4), "float32", (np.zeros((3, 4), np.float32),), (), 48, 48, 1.0),
    ((4, 4), "float32", (np.zeros(2),), (np.zeros((4, 2)), np.zeros((2, 4))), 64, 144, 64 / 144),
    ((2, 2), "float16", (np.zeros(1, np.uint8),), (), 8, 1, 8.0),
])
def test_derived_sizes(shape, dtype, cores, factors, original, compressed, ratio):
    rec = record(M.SVD, shape, dtype, cores, factors, {"big": np.zeros(1000)})
    assert rec.compressed_size_bytes == compressed
    assert rec.compression_ratio == ratio
    if original is None:
        with pytest.raises(TypeError):
            rec.original_size_bytes
    else:
        assert rec.original_size_bytes == original
        assert type(rec.original_size_bytes) is int and type(rec.compressed_size_bytes) is int


# ---------------------------------------------------------------- shared codec errors

COMPRESSORS = {
    "svd_compress": (cl.svd_compress, "SVD"),
    "svd_compress_energy": (cl.svd_compress_energy, "SVD"),
    "tt_compress": (cl.tt_compress, "TT"),
    "tucker_compress": (cl.tucker_compress, "Tucker"),
}


@pytest.mark.parametrize("name", COMPRESSORS)
@pytest.mark.parametrize("tensor", [np.arange(5.0), np.float64(2.0)], ids=["vector", "scalar"])
def test_compressors_refuse_fewer_than_two_dims(name, tensor):
    func, label = COMPRESSORS[name]
    with pytest.raises(ValueError, match=f"^{label} requires ndim >= 2, got {np.ndim(tensor)}$"):
        func(tensor)


@pytest.mark.parametrize("name", COMPRESSORS)
@pytest.mark.parametrize("dtype", ["int64", "int8", "bool", "complex64", "complex128"])
def test_compressors_refuse_non_real_floating(name, dtype):
    func, _ = COMPRESSORS[name]
    with pytest.raises(ValueError, match=f"^{name} .*real floating-point.*{dtype}$"):
        func(np.ones((4, 3), dtype=dtype))


@pytest.mark.parametrize("decompress_fn, method, expected", [
    (cl.svd_decompress, M.TENSOR_TRAIN, "Expected SVD, got tt"),
    (cl.svd_decompress, "svd", "Expected SVD, got svd"),
    (cl.tt_decompress, M.SVD, "Expected TENSOR_TRAIN, got svd"),
    (cl.tt_decompress, "tt", "Expected TENSOR_TRAIN, got tt"),
    (cl.tucker_decompress, M.TENSOR_TRAIN, "Expected TUCKER, got tt"),
    (cl.tucker_decompress, "tucker", "Expected TUCKER, got tucker"),
])
def test_decompressors_check_method_identity(decompress_fn, method, expected):
    rec = record(method, cores=(np.ones(1),), factors=(np.ones((2, 1)), np.ones((1, 2))))
    with pytest.raises(ValueError, match=f"^{expected}$"):
        decompress_fn(rec)


@pytest.mark.parametrize("make", [
    lambda t: cl.svd_compress(t, 0.3),
    lambda t: cl.svd_compress(t, 1.0),
    lambda t: cl.svd_compress_energy(t.astype(np.float64), 0.9),
    lambda t: cl.svd_compress_energy(t, 1.0),
    lambda t: cl.tt_compress(t, 3),
    lambda t: cl.tt_compress(t.astype(np.float16), 3),
    lambda t: cl.tucker_compress(t, 0.5),
    lambda t: cl.tucker_compress(t, 1.0),
], ids=["svd", "svd-full", "energy-f64", "energy-full", "tt", "tt-f16", "tucker", "tucker-full"])
def test_stored_arrays_are_compact_and_owned(make):
    rec = make(rand((6, 5, 4)))
    arrays = rec.cores + rec.factors
    for a in arrays:
        assert a.base is None and a.flags.c_contiguous
    assert rec.compressed_size_bytes == sum(a.nbytes for a in arrays)


# ---------------------------------------------------------------- SVD codec

def test_svd_compress_defaults_on_three_axes():
    t = rand((4, 5, 6))
    rec = cl.svd_compress(t)
    assert rec.method is M.SVD and rec.shape == (4, 5, 6) and rec.dtype == "float32"
    assert [a.shape for a in rec.cores] == [(2,)] and [a.shape for a in rec.factors] == [(4, 2), (2, 30)]
    assert rec.metadata == {"rank_ratio": 0.5, "rank": 2} and list(rec.metadata) == ["rank_ratio", "rank"]
    out = cl.svd_decompress(rec)
    assert out.shape == (4, 5, 6) and out.dtype == np.float32
    u, s, vt = np.linalg.svd(t.reshape(4, -1), full_matrices=False)
    np.testing.assert_allclose(out.reshape(4, -1), (u[:, :2] * s[:2]) @ vt[:2], rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("shape, ratio, min_rank, recorded_ratio, rank, stored", [
    ((100, 100), 0.07, 1, 0.07, 8, 8),
    ((4, 4), 0.0, 1, 0.01, 1, 1),
    ((4, 4), -3, 1, 0.01, 1, 1),
    ((4, 4), -math.inf, 1, 0.01, 1, 1),
    ((4, 4), 1.5, 1, 1.0, 4, 4),
    ((4, 4), math.inf, 1, 1.0, 4, 4),
    ((4, 4), math.nan, 1, 1.0, 4, 4),
    ((4, 4), 0.5, 10, 0.5, 10, 4),
    ((4, 4), 0.5, 2.9, 0.5, 2, 2),
    ((4, 4), 0.5, -5, 0.5, 2, 2),
])
def test_svd_rank_rule(shape, ratio, min_rank, recorded_ratio, rank, stored):
    t = rand(shape, np.float64)
    rec = cl.svd_compress(t, ratio, min_rank)
    assert rec.metadata == {"rank_ratio": recorded_ratio, "rank": rank}
    assert rec.cores[0].shape == (stored,)
    if stored == min(shape):
        np.testing.assert_allclose(cl.svd_decompress(rec), t, atol=1e-10)


@pytest.mark.parametrize("energy, min_rank, max_rank, rank", [
    (0.9, 1, None, 1), (0.95, 1, None, 2), (0.99, 1, None, 2),
    (0.5, 1, 1, 1), (0.99, 1, 1, 1), (0.1, 2, None, 2), (0.9, 5, 3, 2),
    (0.0, 1, None, 1), (-2.0, 1, None, 1), (math.nan, 1, None, 2), (0.5, 0, 0, 0),
])
def test_energy_rank_rule(energy, min_rank, max_rank, rank):
    rec = cl.svd_compress_energy(np.diag([3.0, 1.0]).astype(np.float32), energy, min_rank, max_rank)
    assert list(rec.metadata) == ["energy", "rank", "full_rank"]
    assert rec.metadata["rank"] == rank and rec.metadata["full_rank"] == 2
    assert rec.metadata["energy"] == (1.0 if math.isnan(energy) else max(min(energy, 1.0), 0.0))
    assert [a.shape for a in rec.factors] == [(2, rank), (rank, 2)]
    expected = np.diag([3.0, 1.0 if rank == 2 else 0.0]) if rank else np.zeros((2, 2))
    np.testing.assert_allclose(cl.svd_decompress(rec), expected, atol=1e-6)


@pytest.mark.parametrize("tensor, kwargs, rank", [
    (np.diag([2.0, 0.0]), {"energy": 1.0}, 1),
    (np.zeros((3, 4)), {}, 1),
    (np.zeros((3, 4)), {"min_rank": 2}, 2),
    (rand((5, 6)), {"energy": 1.0, "min_rank": 9}, 5),
])
def test_energy_edges(tensor, kwargs, rank):
    rec = cl.svd_compress_energy(tensor, **kwargs)
    assert rec.metadata["rank"] == rank and rec.cores[0].shape == (rank,)


@pytest.mark.parametrize("dtype", [np.float64, np.float16])
def test_energy_keeps_input_type(dtype):
    t = rand((8, 6), dtype)
    rec = cl.svd_compress_energy(t, 1.0)
    assert rec.dtype == np.dtype(dtype).name and all(a.dtype == dtype for a in rec.cores + rec.factors)
    np.testing.assert_allclose(cl.svd_decompress(rec), t, atol=1e-2 if dtype == np.float16 else 1e-5)


@pytest.mark.parametrize("kwargs, param", [({"min_rank": -1}, "min_rank"), ({"max_rank": -2}, "max_rank")])
def test_energy_refuses_negative_bounds(kwargs, param):
    with pytest.raises(ValueError, match=f"{param} must be >= 0, got -"):
        cl.svd_compress_energy(rand((4, 4)), **kwargs)


def test_svd_compress_refuses_float16_with_numpy_error():
    with pytest.raises(TypeError, match="float16"):
        cl.svd_compress(rand((4, 4), np.float16))


@pytest.mark.parametrize("factors, error", [((np.ones((2, 1)),), "not enough values to unpack"),
                                            ((np.ones((2, 1)),) * 3, "too many values to unpack")])
def test_svd_decompress_needs_two_factors(factors, error):
    with pytest.raises(ValueError, match=error):
        cl.svd_decompress(record(M.SVD, cores=(np.ones(1),), factors=factors))


# ---------------------------------------------------------------- Tensor-Train codec

@pytest.mark.parametrize("max_rank, recorded, ranks, core_shapes, nbytes", [
    (2, 2, (2, 2), [(1, 4, 2), (2, 6, 2), (2, 5, 1)], 168),
    (8, 8, (4, 5), [(1, 4, 4), (4, 6, 5), (5, 5, 1)], 644),
    (2.9, 2, (2, 2), [(1, 4, 2), (2, 6, 2), (2, 5, 1)], 168),
    (0, 1, (1, 1), [(1, 4, 1), (1, 6, 1), (1, 5, 1)], 60),
    (-3, 1, (1, 1), [(1, 4, 1), (1, 6, 1), (1, 5, 1)], 60),
])
def test_tt_worked_example(max_rank, recorded, ranks, core_shapes, nbytes):
    t = rand((4, 6, 5))
    rec = cl.tt_compress(t, max_rank)
    assert rec.method is M.TENSOR_TRAIN and rec.factors == () and rec.dtype == "float32"
    assert rec.metadata == {"max_rank": recorded, "ranks": ranks} and list(rec.metadata) == ["max_rank", "ranks"]
    assert [c.shape for c in rec.cores] == core_shapes and all(c.dtype == np.float32 for c in rec.cores)
    assert rec.compressed_size_bytes == nbytes and rec.compression_ratio == 480 / nbytes
    out = cl.tt_decompress(rec)
    assert out.shape == (4, 6, 5) and out.dtype == np.float32
    if max_rank == 8:
        np.testing.assert_allclose(out, t, atol=1e-5)


@pytest.mark.parametrize("dtype", [np.float64, np.float16])
def test_tt_types_and_matrix(dtype):
    t = rand((7, 3), dtype)
    rec = cl.tt_compress(t, 8)
    assert [c.shape for c in rec.cores] == [(1, 7, 3), (3, 3, 1)] and rec.metadata["ranks"] == (3,)
    assert rec.dtype == np.dtype(dtype).name and all(c.dtype == dtype for c in rec.cores)
    np.testing.assert_allclose(cl.tt_decompress(rec), t, atol=1e-2 if dtype == np.float16 else 1e-12)


def test_tt_exact_low_rank_tensor():
    rng = np.random.default_rng(1)
    cores = [rng.standard_normal(s) for s in [(1, 5, 2), (2, 4, 2), (2, 3, 2), (2, 6, 1)]]
    t = np.einsum("aib,bjc,ckd,dle->ijkl", *cores)
    rec = cl.tt_compress(t, 2)
    assert rec.metadata["ranks"] == (2, 2, 2)
    np.testing.assert_allclose(cl.tt_decompress(rec), t, atol=1e-10)


def test_tt_single_core_and_ignored_fields():
    core = np.arange(5.0).reshape(1, 5, 1)
    rec = record(M.TENSOR_TRAIN, (5,), "float64", (core,), (np.ones(3),), {"max_rank": "junk"})
    out = cl.tt_decompress(rec)
    np.testing.assert_array_equal(out, np.arange(5.0))
    assert not np.shares_memory(out, core)
    out[0] = 99
    assert core[0, 0, 0] == 0
    with pytest.raises(IndexError):
        cl.tt_decompress(record(M.TENSOR_TRAIN, (5,), "float64", ()))


# ---------------------------------------------------------------- Tucker codec and mode products

@pytest.mark.parametrize("mode", [0, 1, 2])
def test_unfold_fold_mode_dot(mode):
    t = rand((3, 4, 5), np.float64)
    unfolded = cl._unfold(t, mode)
    assert unfolded.shape == (t.shape[mode], t.size // t.shape[mode])
    np.testing.assert_array_equal(unfolded, np.moveaxis(t, mode, 0).reshape(t.shape[mode], -1))
    np.testing.assert_array_equal(cl._fold(unfolded, mode, t.shape), t)
    a = rand((2, t.shape[mode]), np.float64, seed=3)
    expected = np.moveaxis(np.tensordot(a, t, axes=([1], [mode])), 0, mode)
    np.testing.assert_allclose(cl._mode_dot(t, a, float(mode)), expected)
    with pytest.raises(TypeError):
        cl._fold(unfolded, mode, list(t.shape))


@pytest.mark.parametrize("shape, ratio, min_rank, recorded_ratio, ranks", [
    ((10, 2), 1.0, 1, 1.0, (2, 2)),
    ((4, 4, 4), 0.5, 10, 0.5, (4, 4, 4)),
    ((100, 100, 3), 0.07, 1, 0.07, (8, 8, 1)),
    ((5, 4), 0.0, 1, 0.01, (1, 1)),
    ((5, 4), -math.inf, 1, 0.01, (1, 1)),
    ((5, 4), math.nan, 1, 1.0, (4, 4)),
    ((5, 4), math.inf, 1, 1.0, (4, 4)),
    ((8, 8, 8), 0.3, 2.9, 0.3, (3, 3, 3)),
    ((8, 8, 8), 0.3, -4, 0.3, (3, 3, 3)),
])
def test_tucker_rank_rule(shape, ratio, min_rank, recorded_ratio, ranks):
    t = rand(shape)
    rec = cl.tucker_compress(t, ratio, min_rank)
    assert rec.method is M.TUCKER and rec.dtype == "float32"
    assert rec.metadata == {"rank_ratio": recorded_ratio, "ranks": ranks}
    assert [f.shape for f in rec.factors] == [(n, r) for n, r in zip(shape, ranks)]
    assert rec.cores[0].shape == ranks
    assert all(a.dtype == np.float32 for a in rec.cores + rec.factors)
    out = cl.tucker_decompress(rec)
    assert out.shape == shape and out.dtype == np.float32
    if all(r == min(n, t.size // n) for n, r in zip(shape, ranks)):
        np.testing.assert_allclose(out, t, atol=1e-4)


def test_tucker_full_rank_costs_more_than_input():
    rec = cl.tucker_compress(rand((8, 8, 8)), 1.0)
    assert rec.compressed_size_bytes == 2816 and rec.original_size_bytes == 2048


def test_tucker_float64_and_record_without_factors():
    t = rand((6, 5), np.float64)
    rec = cl.tucker_compress(t, 1.0)
    assert all(a.dtype == np.float64 for a in rec.cores + rec.factors)
    np.testing.assert_allclose(cl.tucker_decompress(rec), t, atol=1e-12)
    core = np.ones((2, 3), np.float32)
    out = cl.tucker_decompress(record(M.TUCKER, (2, 3), "float32", (core,)))
    np.testing.assert_array_equal(out, core)
    assert not np.shares_memory(out, core)


# ---------------------------------------------------------------- dispatch

def test_compress_text_and_member_agree():
    t = rand((6, 4))
    a, b = cl.compress(t, "svd"), cl.compress(t, M.SVD)
    assert a.method is b.method is M.SVD and a.metadata == b.metadata
    for x, y in zip(a.cores + a.factors, b.cores + b.factors):
        np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("method, error, message", [
    ("SVD", ValueError, "'SVD' is not a valid CompressionMethod"),
    ("", ValueError, "'' is not a valid CompressionMethod"),
    (None, ValueError, "^Unknown compression method: None$"),
    (3, ValueError, "^Unknown compression method: 3$"),
    (b"svd", ValueError, "^Unknown compression method: b'svd'$"),
])
def test_compress_unknown_methods(method, error, message):
    with pytest.raises(error, match=message):
        cl.compress(rand((3, 3)), method)


@pytest.mark.parametrize("call", [
    lambda t: cl.compress(t, "svd", max_rank="8"),
    lambda t: cl.compress(t, "svd", 0.3),
    lambda t: cl.compress(t, "tt", rank_ratio="0.5"),
    lambda t: cl.tt_compress(t, "8"),
    lambda t: cl.svd_compress(t, rank_ratio=None),
])
def test_argument_kinds(call):
    with pytest.raises(TypeError):
        call(rand((3, 3)))


def test_compress_passes_converted_knobs():
    t = rand((6, 5, 4))
    assert cl.compress(t, "tt", max_rank=3.7).metadata["max_rank"] == 3
    assert cl.compress(t, "tt", max_rank=True).metadata["max_rank"] == 1
    svd_meta = cl.compress(t, "svd", rank_ratio=1).metadata
    assert svd_meta == {"rank_ratio": 1.0, "rank": 6} and type(svd_meta["rank_ratio"]) is float
    assert cl.compress(t, M.TUCKER, rank_ratio=0.25).metadata["ranks"] == (2, 2, 1)


@pytest.mark.parametrize("tensor", [
    np.float32(1.5) * np.ones(()), np.arange(4, dtype=np.int64), np.zeros((0, 3)),
    np.arange(24.0).reshape(4, 6)[:, ::2], np.array([[True, False]]), np.array([1 + 2j]),
], ids=["0d", "int-vector", "empty", "strided-view", "bool", "complex"])
def test_none_method_keeps_any_tensor(tensor):
    rec = cl.compress(tensor, "none", rank_ratio=0.1, max_rank=2)
    assert rec.method is M.NONE and rec.factors == () and rec.metadata == {}
    assert rec.shape == tensor.shape and rec.dtype == str(tensor.dtype)
    assert rec.compression_ratio == 1.0 and rec.compressed_size_bytes == tensor.nbytes
    assert not np.shares_memory(rec.cores[0], tensor)
    out = cl.decompress(rec)
    assert out.flags.c_contiguous and out.dtype == tensor.dtype
    np.testing.assert_array_equal(out, tensor)
    assert not np.shares_memory(out, rec.cores[0])
    if tensor.size:
        before = rec.cores[0].copy()
        tensor.flat[0] = 0 if tensor.dtype != bool else not tensor.flat[0]
        out.flat[0] = 7
        np.testing.assert_array_equal(rec.cores[0], before)


@pytest.mark.parametrize("method", list(M))
def test_dispatch_round_trip(method):
    t = rand((6, 5, 4))
    rec = cl.compress(t, method.value, rank_ratio=1.0, max_rank=100)
    assert rec.method is method
    np.testing.assert_allclose(cl.decompress(rec), t, atol=1e-4)


def test_decompress_refusals_and_none_core_as_is():
    with pytest.raises(ValueError, match="^Unknown compression method: svd$"):
        cl.decompress(record("svd", cores=(np.ones(1),)))
    with pytest.raises(IndexError):
        cl.decompress(record(M.NONE, cores=()))
    core = np.arange(6, dtype=np.int16).reshape(3, 2)
    out = cl.decompress(record(M.NONE, (2, 3), "float64", (core, np.ones(1))))
    assert out.shape == (3, 2) and out.dtype == np.int16
    with pytest.raises(AttributeError):
        cl.decompress(object())


def test_dispatch_reaches_codecs_through_the_module(monkeypatch):
    calls = []
    monkeypatch.setattr(cl, "svd_compress", lambda tensor, rank_ratio: calls.append(rank_ratio) or "patched")
    assert cl.compress(rand((3, 3)), "svd", rank_ratio=2) == "patched" and calls == [2.0]


# ---------------------------------------------------------------- reconstruction error

@pytest.mark.parametrize("original, approx, expected", [
    (np.array([[3.0, 4.0]]), np.array([[3.0, 4.0]]), 0.0),
    (np.array([3.0, 4.0]), np.array([0.0, 4.0]), 0.6),
    (np.array([3, 4]), np.array([0, 4]), 0.6),
    (np.zeros((2, 2)), np.array([[0.0, 3.0], [0.0, 0.0]]), 3.0),
    (np.zeros(3), np.zeros(3), 0.0),
    (np.array([1e-12]), np.array([5.0]), 5.0),
    (np.array([[1e-12]]), np.array([[0.0]]), 0.0),
    (np.array([2e-12]), np.array([0.0]), 1.0),
    (np.array([1.0, np.nan]), np.array([1.0, 1.0]), math.nan),
    (np.ones((2, 3)), np.ones(3) * 0.5, 0.5),
], ids=["same", "relative", "integer", "zero-ref", "both-zero", "norm-1e-12", "norm-1e-12-zero-approx",
        "just-above", "nan-ref", "broadcast"])
def test_relative_frobenius_error(original, approx, expected):
    err = cl._relative_frobenius_error(original, approx)
    assert type(err) is float
    assert err == expected or (math.isnan(expected) and math.isnan(err))


def test_relative_error_uses_numpy_norms_in_the_array_type():
    a, b = rand((33, 17), seed=4), rand((33, 17), seed=5)
    expected = float(np.linalg.norm(a - b)) / float(np.linalg.norm(a))
    assert cl._relative_frobenius_error(a, b) == expected
    with pytest.raises(ValueError):
        cl._relative_frobenius_error(np.ones((2, 3)), np.ones((3, 2)))


# ---------------------------------------------------------------- round-trip report

@pytest.mark.parametrize("method", ["none", M.SVD, "tucker", "tt"])
def test_roundtrip_report_fields(method, monkeypatch):
    ticks = iter([10.0, 10.25, 11.0])
    calls = []
    monkeypatch.setattr("time.perf_counter", lambda: calls.append(1) or next(ticks))
    t = rand((6, 5, 4))
    report = cl.roundtrip_report(t, method, rank_ratio=0.5, max_rank=3)
    assert len(calls) == 3  # the error measurement lies outside the timed intervals
    rec = cl.compress(t, method, rank_ratio=0.5, max_rank=3)
    rfe = cl._relative_frobenius_error(t, cl.decompress(rec))
    assert report == CompressionReport(
        method=M(method), shape=(6, 5, 4), original_bytes=rec.original_size_bytes,
        compressed_bytes=rec.compressed_size_bytes, compression_ratio=rec.compression_ratio,
        relative_frobenius_error=rfe, reconstruction_quality=min(max(1.0 - rfe, 0.0), 1.0),
        elapsed_compress_ms=250.0, elapsed_decompress_ms=750.0)
    assert report.method is M(method)
    if method == "none":
        assert report.relative_frobenius_error == 0.0 and report.reconstruction_quality == 1.0
        assert report.compression_ratio == 1.0


@pytest.mark.parametrize("rfe, quality", [
    (0.0, 1.0), (0.25, 0.75), (1.0, 0.0), (1.7, 0.0), (math.inf, 0.0), (-0.5, 1.0), (math.nan, 0.0),
])
def test_quality_clamping(rfe, quality, monkeypatch):
    monkeypatch.setattr(cl, "_relative_frobenius_error", lambda original, approx: rfe)
    report = cl.roundtrip_report(rand((4, 4)), "none")
    assert report.reconstruction_quality == quality
    assert report.relative_frobenius_error == rfe or math.isnan(rfe)


def test_nan_tensor_reports_no_quality():
    t = rand((4, 4))
    t[1, 2] = np.nan
    report = cl.roundtrip_report(t, M.NONE)
    assert math.isnan(report.relative_frobenius_error) and report.reconstruction_quality == 0.0


@pytest.mark.parametrize("tensor, method, kwargs, error, message", [
    (rand((4, 4)), "SVD", {}, ValueError, "'SVD' is not a valid CompressionMethod"),
    (rand((4, 4)), None, {}, ValueError, "^Unknown compression method: None$"),
    (rand(5), "svd", {}, ValueError, "^SVD requires ndim >= 2, got 1$"),
    (rand((4, 4)), "svd", {"rank_ratio": "0.5"}, TypeError, "rank_ratio"),
    (rand((4, 4)), "none", {"max_rank": "8"}, TypeError, "max_rank"),
])
def test_roundtrip_report_errors(tensor, method, kwargs, error, message):
    with pytest.raises(error, match=message):
        cl.roundtrip_report(tensor, method, **kwargs)


def test_roundtrip_report_passes_converted_knobs():
    t = rand((6, 5, 4))
    assert cl.roundtrip_report(t, "tt", max_rank=2.9).compressed_bytes == cl.tt_compress(t, 2).compressed_size_bytes
    assert cl.roundtrip_report(t, "svd", rank_ratio=1).relative_frobenius_error < 1e-6
    with pytest.raises(TypeError):
        cl.roundtrip_report(t, "svd", 0.5)


# ---------------------------------------------------------------- method suggestion

@pytest.mark.parametrize("shape, expected", [
    ((768, 768), M.SVD), (("a", None), M.SVD), ((3, 64, 64), M.TUCKER), ((17, 4, 4, 4), M.TUCKER),
    ((16, 4, 4, 4), M.TENSOR_TRAIN), ((2, 0, 2, 2), M.TUCKER), ((0, 0, 0, 0), M.TENSOR_TRAIN),
    ((5,), M.TENSOR_TRAIN), ((4, 4, 4, 4, 4, 17), M.TUCKER),
])
def test_suggest_method(shape, expected):
    assert cl.suggest_method(shape) is expected


@pytest.mark.parametrize("shape, error", [((), IndexError), ([3, 4], TypeError), (np.array([3, 4]), TypeError)])
def test_suggest_method_refusals(shape, error):
    with pytest.raises(error):
        cl.suggest_method(shape)


# ---------------------------------------------------------------- merge operators

def dense_atom(shape, dtype=np.float64, seed=0):
    return cl.compress(rand(shape, dtype, seed), "none")


@pytest.fixture
def decompress_calls(monkeypatch):
    calls = []
    real = cl.decompress
    monkeypatch.setattr(cl, "decompress", lambda rec: calls.append(rec) or real(rec))
    return calls


@pytest.mark.parametrize("shapes, dtypes, axis, out_shape, out_dtype", [
    ([(2, 3), (4, 3)], [np.float64] * 2, 0, (6, 3), np.float64),
    ([(2, 3), (2, 5)], [np.float64] * 2, -1, (2, 8), np.float64),
    ([(2, 3), (2, 5)], [np.float64] * 2, 1.9, (2, 8), np.float64),
    ([(2, 3, 2), (2, 1, 2), (2, 2, 2)], [np.float32] * 3, -2, (2, 6, 2), np.float32),
    ([(2, 3), (3, 3)], [np.float16, np.float32], 0, (5, 3), np.float32),
])
def test_concat(shapes, dtypes, axis, out_shape, out_dtype, decompress_calls):
    atoms = [dense_atom(s, d, seed=i) for i, (s, d) in enumerate(zip(shapes, dtypes))]
    out = cl.compressed_concat(atoms, axis=axis)
    assert out.shape == out_shape and out.dtype == out_dtype and len(decompress_calls) == len(atoms)
    np.testing.assert_array_equal(out, np.concatenate([a.cores[0] for a in atoms], axis=int(axis)))


def test_concat_of_one_codec_atom_is_a_new_array():
    atom = cl.svd_compress(rand((4, 6)), 1.0)
    out = cl.compressed_concat((atom,))
    np.testing.assert_allclose(out, cl.decompress(atom))
    assert out.flags.owndata


@pytest.mark.parametrize("call, error, message", [
    (lambda: cl.compressed_concat([]), ValueError, "^compressed_concat requires at least one atom$"),
    (lambda: cl.compressed_concat([], axis="0"), TypeError, "axis"),
    (lambda: cl.compressed_concat([], recompress_max_rank=None), TypeError, "recompress_max_rank"),
    (lambda: cl.compressed_concat([dense_atom((2, 3)), dense_atom((4, 3))], axis=1), ValueError, "dimension"),
    (lambda: cl.compressed_concat([dense_atom((2, 3))], axis=2), np.exceptions.AxisError
     if hasattr(np, "exceptions") else np.AxisError, "axis 2"),
    (lambda: cl.compressed_concat([dense_atom((2, 3))], 0), TypeError, "incompatible function arguments"),
    (lambda: cl.compressed_weighted_mean([]), ValueError, "^compressed_weighted_mean requires at least one atom$"),
    (lambda: cl.compressed_weighted_mean([], recompress_rank_ratio="x"), TypeError, "recompress_rank_ratio"),
])
def test_merge_argument_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize("weights, shares", [
    (None, [0.5, 0.5]), ((1, 3), [0.25, 0.75]), ([-1, 2], [-1.0, 2.0]), ((0.2, 0.2), [0.5, 0.5]),
    (np.array([3.0, 1.0]), [0.75, 0.25]),
])
def test_weighted_mean(weights, shares):
    atoms = [dense_atom((3, 4), seed=1), dense_atom((3, 4), seed=2)]
    out = cl.compressed_weighted_mean(atoms, weights)
    expected = np.zeros((3, 4))
    for share, atom in zip(shares, atoms):
        expected += atom.cores[0] * share
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, expected)


def test_weighted_mean_sums_default_weights_left_to_right():
    # Ten shares of 0.1 add up to one ulp below 1, so each normalised share is
    # one ulp above 0.1; a compensated sum would give exactly 0.1.
    atoms = [cl.compress(np.eye(10)[i], "none") for i in range(10)]
    out = cl.compressed_weighted_mean(atoms)
    np.testing.assert_array_equal(out, np.full(10, np.nextafter(0.1, 1.0)))


def test_weighted_mean_types():
    one = dense_atom((2, 3), np.float32)
    out = cl.compressed_weighted_mean([one])
    assert out.dtype == np.float32 and not np.shares_memory(out, one.cores[0])
    np.testing.assert_array_equal(out, one.cores[0])
    mixed = cl.compressed_weighted_mean([one, dense_atom((2, 3), np.float64, seed=3)], [1.0, 1.0])
    assert mixed.dtype == np.float32
    with pytest.raises(TypeError, match="[Cc]annot cast"):
        cl.compressed_weighted_mean([cl.compress(np.ones((2, 2), np.int64), "none")] * 2)


@pytest.mark.parametrize("n_atoms, weights, message", [
    (2, [1.0, 2.0, 3.0], "^len\\(weights\\)=3 != len\\(atoms\\)=2$"),
    (2, [1.0], "^len\\(weights\\)=1 != len\\(atoms\\)=2$"),
    (2, (0, 0), "^Sum of weights must be > 0$"),
    (2, (1, -1), "^Sum of weights must be > 0$"),
    (2, (-1.0, -2.0), "^Sum of weights must be > 0$"),
    (2, (math.nan, 1.0), "^Sum of weights must be > 0$"),
    (2, (math.inf, 1.0), "^Sum of weights must be > 0$"),
    (2, (-math.inf, math.inf), "^Sum of weights must be > 0$"),
    (2, (1e308, 1e308), "^Sum of weights must be > 0$"),
])
def test_weighted_mean_weight_errors_come_before_any_rebuild(n_atoms, weights, message, decompress_calls):
    atoms = [dense_atom((2, 2), seed=i) for i in range(n_atoms)]
    with pytest.raises(ValueError, match=message):
        cl.compressed_weighted_mean(atoms, weights)
    assert decompress_calls == []


@pytest.mark.parametrize("shapes, message", [
    ([(4, 6), (4, 5)], "^Atom shape mismatch: \\(4, 5\\) vs \\(4, 6\\)$"),
    ([(4, 6), (4, 6), (4,)], "^Atom shape mismatch: \\(4,\\) vs \\(4, 6\\)$"),
])
def test_weighted_mean_shape_mismatch(shapes, message, decompress_calls):
    with pytest.raises(ValueError, match=message):
        cl.compressed_weighted_mean([dense_atom(s) for s in shapes])
    assert len(decompress_calls) == len(shapes)  # all rebuilt before any is accumulated


@pytest.mark.parametrize("merge", [
    lambda atoms, **kw: cl.compressed_concat(atoms, axis=1, **kw),
    lambda atoms, **kw: cl.compressed_weighted_mean(atoms, (1, 3), **kw),
], ids=["concat", "mean"])
@pytest.mark.parametrize("method", [None, M.NONE, "none"])
def test_recompress_none_keeps_dense(merge, method):
    atoms = [dense_atom((6, 4), seed=1), dense_atom((6, 4), seed=2)]
    out = merge(atoms, recompress_method=method, recompress_rank_ratio=0.1, recompress_max_rank=1)
    assert type(out) is np.ndarray
    np.testing.assert_array_equal(out, merge(atoms))


@pytest.mark.parametrize("merge", [
    lambda atoms, **kw: cl.compressed_concat(atoms, axis=1, **kw),
    lambda atoms, **kw: cl.compressed_weighted_mean(atoms, (1, 3), **kw),
], ids=["concat", "mean"])
@pytest.mark.parametrize("method, kwargs, check", [
    ("tt", {"recompress_max_rank": 2, "recompress_rank_ratio": 0.1},
     lambda rec: rec.method is M.TENSOR_TRAIN and rec.metadata == {"max_rank": 2, "ranks": (2,)}),
    ("tt", {"recompress_max_rank": 2.9, "recompress_rank_ratio": 0.9},
     lambda rec: rec.method is M.TENSOR_TRAIN and rec.metadata == {"max_rank": 2, "ranks": (2,)}),
    (M.SVD, {"recompress_rank_ratio": 1},
     lambda rec: rec.method is M.SVD and rec.metadata["rank_ratio"] == 1.0),
    ("tucker", {}, lambda rec: rec.method is M.TUCKER and rec.metadata["rank_ratio"] == 0.5),
])
def test_recompress_with_a_method(merge, method, kwargs, check):
    atoms = [dense_atom((6, 4), seed=1), dense_atom((6, 4), seed=2)]
    rec = merge(atoms, recompress_method=method, **kwargs)
    assert check(rec)
    assert rec.shape == merge(atoms).shape
    if method is M.SVD:
        np.testing.assert_allclose(cl.decompress(rec), merge(atoms), atol=1e-12)


@pytest.mark.parametrize("method, message", [("NONE", "'NONE' is not a valid CompressionMethod"),
                                             (3, "^Unknown compression method: 3$")])
def test_recompress_refusal_comes_after_the_merge(method, message, decompress_calls):
    atoms = [dense_atom((2, 2), seed=i) for i in range(3)]
    for merge in (cl.compressed_concat, cl.compressed_weighted_mean):
        decompress_calls.clear()
        with pytest.raises(ValueError, match=message):
            merge(atoms, recompress_method=method)
        assert len(decompress_calls) == 3
