import hashlib
from fractions import Fraction

import numpy as np
import pytest

from quendrel_zorv import dedup
from quendrel_zorv.dedup import DedupStore, _blocks


def sha(b):
    return hashlib.sha256(bytes(b)).hexdigest()


def cut(data, block_size):
    """The block rule written out in Python: (digest, length) per block."""
    return [(sha(data[o:o + block_size]), len(data[o:o + block_size])) for o in range(0, len(data), block_size)]


def snapshot(store):
    return (store.block_size, dict(store.unique), {k: list(v) for k, v in store.tenants.items()},
            dict(store._tenant_bytes))


# ---- record and queries ----------------------------------------------------

def test_new_record_figures():
    s = DedupStore()
    assert (s.naive_bytes(), s.deduped_bytes(), s.dedup_ratio(), s.shared_fraction()) == (0, 0, 1.0, 0.0)
    summary = s.summary()
    assert list(summary.items()) == [("tenants", 0), ("block_size", 1048576), ("naive_bytes", 0),
                                     ("deduped_bytes", 0), ("unique_blocks", 0), ("dedup_ratio", 1.0),
                                     ("shared_fraction", 0.0)]
    assert DedupStore().unique is not s.unique  # a new map per record
    with pytest.raises(TypeError):
        hash(s)


def test_docs():
    assert dedup.__doc__.splitlines()[0] == "Content-addressed weight deduplication across tenants."
    assert DedupStore.__doc__ == "Global content-addressed block store shared across tenants."
    assert DedupStore.shared_fraction.__doc__ == "Fraction of naive bytes eliminated by sharing."
    assert _blocks.__doc__ == "Yield fixed-size byte blocks (last may be short)."


def test_empty_bytes_register_a_tenant():
    s = DedupStore(block_size=4)
    s.add_tensor_bytes("a", b"12345")
    before = s.summary()
    s.add_tensor_bytes("new", b"")
    assert s.tenants["new"] == [] and "new" not in s._tenant_bytes
    after = s.summary()
    assert after["tenants"] == before["tenants"] + 1
    assert {k: v for k, v in after.items() if k != "tenants"} == {k: v for k, v in before.items() if k != "tenants"}


def test_two_tenants_share_every_block():
    data = b"abcdefghij"
    s = DedupStore(block_size=4)
    s.add_tensor_bytes("t1", data)
    s.add_tensor_bytes("t2", data)
    blocks = cut(data, 4)
    assert [n for _, n in blocks] == [4, 4, 2]
    assert list(s.unique.items()) == blocks
    assert s.tenants == {"t1": [d for d, _ in blocks], "t2": [d for d, _ in blocks]}
    assert (s.naive_bytes(), s.deduped_bytes(), s.dedup_ratio(), s.shared_fraction()) == (20, 10, 2.0, 0.5)


def test_repeated_block_within_one_tenant():
    s = DedupStore(block_size=4)
    s.add_tensor_bytes("t", bytes(8))
    assert s.unique == {sha(bytes(4)): 4}
    assert s.tenants["t"] == [sha(bytes(4))] * 2
    assert (s.naive_bytes(), s.deduped_bytes()) == (8, 4)


def test_first_sighting_fixes_size_and_block_sizes_mix():
    s = DedupStore(block_size=8)
    s.add_tensor_bytes("a", b"abcd")
    s.block_size = 4
    s.add_tensor_bytes("b", b"abcdabcd")
    assert s.unique == {sha(b"abcd"): 4}
    assert s.tenants == {"a": [sha(b"abcd")], "b": [sha(b"abcd")] * 2}
    assert s._tenant_bytes == {"a": 4, "b": 8}


@pytest.mark.parametrize("block_size", [1, 3, 4096, 2.9, 10**30])
def test_counts_match_the_block_rule(block_size):
    # Long enough to span several hashing batches at the small sizes.
    data = np.random.default_rng(7).integers(0, 256, 20011, dtype=np.uint8).tobytes()
    s = DedupStore(block_size=block_size)
    s.add_tensor_bytes("t", data)
    blocks = cut(data, int(block_size))
    assert s.tenants["t"] == [d for d, _ in blocks]
    first_seen = {}
    for digest, n in blocks:
        first_seen.setdefault(digest, n)
    assert list(s.unique.items()) == list(first_seen.items())
    assert s._tenant_bytes == {"t": len(data)}


def test_constructor_maps_are_shared_and_lists_reused():
    unique, tenants, totals = {}, {"t": ["x"]}, {"t": 5}
    lst = tenants["t"]
    s = DedupStore(4, unique, tenants, totals)
    s.add_tensor_bytes("t", b"abcd")
    assert s.unique is unique and s.tenants is tenants and s._tenant_bytes is totals
    assert tenants["t"] is lst and lst == ["x", sha(b"abcd")]
    assert unique == {sha(b"abcd"): 4} and totals == {"t": 9}


@pytest.mark.parametrize("values, expected", [
    ([2.5, 1.75], 4),
    ([Fraction(7, 2)], 3),
    ([Fraction(-7, 2)], -3),
    ([-2.5], -2),
    ([1e16, 1.0, -1e16], 0),  # added left to right from 0, not compensated
    ([True, 2], 3),
])
def test_sums_of_supplied_values_truncate(values, expected):
    s = DedupStore(unique={str(i): v for i, v in enumerate(values)},
                   _tenant_bytes={str(i): v for i, v in enumerate(values)})
    assert s.deduped_bytes() == expected and type(s.deduped_bytes()) is int
    assert s.naive_bytes() == expected and type(s.naive_bytes()) is int


def test_sum_that_is_no_number_is_a_type_error():
    with pytest.raises(TypeError):
        DedupStore(unique={"a": 1j}).deduped_bytes()
    with pytest.raises(TypeError):
        DedupStore(_tenant_bytes={"a": "3"}).naive_bytes()


def test_ratios_go_through_the_query_methods():
    s = DedupStore(unique={"a": 4}, _tenant_bytes={"t": 6})
    s.naive_bytes = lambda: 10
    assert s.dedup_ratio() == 2.5 and s.shared_fraction() == 1.0 - 4 / 10
    assert s.summary()["naive_bytes"] == 10

    def unexpected():
        raise AssertionError("must not be called")

    empty = DedupStore()
    empty.naive_bytes = unexpected
    assert empty.dedup_ratio() == 1.0  # deduped is 0: naive never asked
    empty = DedupStore()
    empty.deduped_bytes = unexpected
    empty.naive_bytes = lambda: 0
    assert empty.shared_fraction() == 0.0


# ---- state dicts -----------------------------------------------------------

def test_state_dict_sorted_and_cut_per_tensor():
    s = DedupStore(block_size=4)
    b, a = np.array([1, 2, 3], np.uint8), np.array([4, 5, 6], np.uint8)
    s.add_state_dict("t", {"b": b, "a": a})
    assert s.tenants["t"] == [sha(a), sha(b)]
    assert list(s.unique.values()) == [3, 3]
    assert s._tenant_bytes == {"t": 6}


def via_bytes(sd, block_size):
    """Reference: each tensor's tobytes through add_tensor_bytes, in sorted name order."""
    ref = DedupStore(block_size=block_size)
    for name in sorted(sd):
        ref.add_tensor_bytes("t", np.ascontiguousarray(sd[name]).tobytes())
    return ref


@pytest.mark.parametrize("block_size", [4, 7, 1048576])
def test_state_dict_counts_c_order_bytes(block_size):
    rng = np.random.default_rng(1)
    m = rng.standard_normal((6, 10)).astype(np.float32)
    sd = {
        "transposed": m.T,
        "strided": m[:, ::3],
        "big_endian": m.astype(">f8"),
        "scalar": np.array(3.5),
        "empty": np.zeros((0, 4), np.float16),
        "list": [[1, 2], [3, 4]],
        "int16": np.arange(33, dtype=np.int16),
    }
    s = DedupStore(block_size=block_size)
    s.add_state_dict("t", sd)
    assert snapshot(s) == snapshot(via_bytes(sd, block_size))
    # A transposed array shares every digest with its contiguous copy.
    t = DedupStore(block_size=block_size)
    t.add_state_dict("t", {"x": np.ascontiguousarray(m.T)})
    assert t.tenants["t"] == [d for d, _ in cut(np.ascontiguousarray(m.T).tobytes(), block_size)]
    s2 = DedupStore(block_size=block_size)
    s2.add_state_dict("t", {"x": m.T})
    assert s2.tenants == t.tenants


def test_state_dict_empty_changes_nothing():
    s = DedupStore(block_size=0)
    s.add_state_dict("t", {})
    assert snapshot(s) == (0, {}, {}, {})


def test_state_dict_calls_a_replaced_add_tensor_bytes():
    calls = []
    s = DedupStore(block_size=4)
    s.add_tensor_bytes = lambda tenant, data: calls.append((tenant, data))
    s.add_state_dict("t", {"b": np.array([[1, 2], [3, 4]], np.uint8).T, "a": np.zeros(2, np.uint8)})
    assert calls == [("t", bytes(2)), ("t", bytes([1, 3, 2, 4]))]
    assert s.tenants == {}


def test_state_dict_failures_roll_nothing_back():
    s = DedupStore(block_size=4)
    with pytest.raises(TypeError):
        s.add_state_dict("t", {"a": np.ones(2), 1: np.ones(2)})
    assert snapshot(s) == (4, {}, {}, {})
    with pytest.raises(ValueError):
        s.add_state_dict("t", {"a": np.ones(2, np.uint8), "b": [[1], [1, 2]]})
    assert s.tenants == {"t": [sha(bytes([1, 1]))]} and s._tenant_bytes == {"t": 2}


# ---- arguments and the block size ------------------------------------------

class Text(str):
    pass


@pytest.mark.parametrize("call", [
    lambda s: s.add_tensor_bytes(Text("t"), b"x"),
    lambda s: s.add_tensor_bytes("t", bytearray(b"x")),
    lambda s: s.add_tensor_bytes("t", memoryview(b"x")),
    lambda s: s.add_state_dict(b"t", {"a": np.ones(1)}),
    lambda s: s.add_state_dict("t", [("a", np.ones(1))]),
])
def test_argument_kinds(call):
    s = DedupStore()
    with pytest.raises(TypeError):
        call(s)
    assert snapshot(s) == (1048576, {}, {}, {})


@pytest.mark.parametrize("block_size, error", [
    (0, ValueError), (-1, ValueError), (0.9, ValueError), (-10**30, ValueError),
    (float("nan"), ValueError), ("4", TypeError), (None, TypeError),
])
@pytest.mark.parametrize("add", [
    lambda s: s.add_tensor_bytes("new", b"abcdefgh"),
    lambda s: s.add_tensor_bytes("new", b""),
    lambda s: s.add_state_dict("new", {"a": np.ones(8, np.uint8)}),
])
def test_unusable_block_size_is_refused_before_anything_changes(block_size, error, add):
    s = DedupStore(block_size=4)
    s.add_tensor_bytes("old", b"abcd")
    before = snapshot(s)
    s.block_size = block_size
    with pytest.raises(error):
        add(s)
    assert snapshot(s)[1:] == before[1:]


# ---- _blocks ---------------------------------------------------------------

def test_blocks_cuts_views_not_copies():
    buf = bytearray(b"abcdefg")
    views = list(_blocks(memoryview(buf), 2.9))
    assert [bytes(v) for v in views] == [b"ab", b"cd", b"ef", b"g"]
    buf[0] = ord("z")
    assert bytes(views[0]) == b"zb" and all(v.obj is buf for v in views)


@pytest.mark.parametrize("data, block, expected", [
    (b"", 3, []),
    (b"abc", 3, [b"abc"]),
    (b"abc", 10**30, [b"abc"]),
    (b"abc", -1, []),
    (b"abc", -10**30, []),
    (b"abcd", True, [b"a", b"b", b"c", b"d"]),
])
def test_blocks_table(data, block, expected):
    assert [bytes(v) for v in _blocks(memoryview(data), block)] == expected


def test_blocks_items_along_first_dimension():
    arr = np.arange(12, dtype=np.int32).reshape(4, 3)
    views = list(_blocks(memoryview(arr), block=3))
    assert [v.shape for v in views] == [(3, 3), (1, 3)]
    assert np.array_equal(np.asarray(views[1]), arr[3:])


def test_blocks_is_lazy():
    g = _blocks(memoryview(b"abc"), 0)  # the call itself succeeds
    assert iter(g) is g
    with pytest.raises(ValueError):
        next(g)
    view = memoryview(b"abc")
    g = _blocks(view, 2)
    view.release()  # nothing was read yet: the failure comes at the first block
    with pytest.raises(ValueError):
        next(g)


@pytest.mark.parametrize("buf, block", [(b"abc", 1), (bytearray(b"abc"), 1), (memoryview(b"abc"), "1"),
                                        (memoryview(b"abc"), 1j), (memoryview(b"abc"), None)])
def test_blocks_argument_kinds(buf, block):
    with pytest.raises(TypeError):
        _blocks(buf, block)
