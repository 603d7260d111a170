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
