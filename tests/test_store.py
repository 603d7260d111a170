import dataclasses
import hashlib
import json
import os
import pathlib
import re
import select
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from quendrel_zorv import store
from quendrel_zorv.store import ModelVault


def block_files(vault):
    return sorted(os.listdir(vault.root / "blocks"))


def manifest_text(vault, name):
    return (vault.root / "manifests" / name).read_bytes()


# ---------------------------------------------------------------- construction


def test_construction_creates_directories_and_is_idempotent(tmp_path):
    root = tmp_path / "a" / "vault"
    vault = ModelVault(str(root))
    assert vault.root == root and isinstance(vault.root, pathlib.Path)
    assert (root / "blocks").is_dir() and (root / "manifests").is_dir()
    (root / "blocks" / "keep").write_bytes(b"x")
    ModelVault(root)
    assert os.listdir(root / "blocks") == ["keep"]


def test_record_behaviour(tmp_path):
    a, b = ModelVault(tmp_path), ModelVault(tmp_path, 1048576)
    assert a == b and a != ModelVault(tmp_path, 8)
    assert repr(a) == f"ModelVault(root={tmp_path!r}, block_size=1048576)"
    assert [f.name for f in dataclasses.fields(ModelVault)] == ["root", "block_size"]
    with pytest.raises(TypeError):
        hash(a)
    assert ModelVault.__module__ == "quendrel_zorv.store"
    assert store.__doc__.startswith("Disk-backed content-addressed model vault \u2014 the ZORV storage product.")
    assert ModelVault.load_model.__doc__ == "Reconstruct a stored model's state_dict, byte-exact."
    assert ModelVault.add_model.__doc__.startswith("Store a state_dict as content-addressed blocks + a manifest.")


@pytest.mark.parametrize(
    "root, block_size, error",
    [
        (b"/tmp/x", 16, TypeError),
        (None, 16, TypeError),
        ("{tmp}", 2.5, TypeError),
        ("{tmp}", "16", TypeError),
        ("{tmp}", 0, ValueError),
        ("{tmp}", -3, ValueError),
    ],
)
def test_construction_refuses_bad_arguments_before_writing(tmp_path, root, block_size, error):
    if root == "{tmp}":
        root = tmp_path / "v"
    with pytest.raises(error):
        ModelVault(root, block_size)
    assert not (tmp_path / "v").exists()


def test_blocks_entry_that_is_a_file(tmp_path):
    (tmp_path / "blocks").write_bytes(b"")
    with pytest.raises(FileExistsError):
        ModelVault(tmp_path)


# ---------------------------------------------------------------- round trips


def _cases():
    rng = np.random.default_rng(7)
    base = rng.standard_normal((6, 5)).astype(np.float32)
    return {
        "empty": np.zeros((0, 3), np.float64),
        "one_block": np.arange(4, dtype=np.int32),  # 16 bytes == block_size
        "one_more": np.arange(17, dtype=np.uint8),
        "repeated": np.zeros(64, np.uint8),
        "transposed": base.T,
        "big_endian": np.arange(9, dtype=">f8").reshape(3, 3),
        "half": rng.standard_normal(7).astype(np.float16),
        "bools": np.array([True, False, True]),
        "dates": np.array(["2024-01-02", "1999-12-31"], dtype="M8[D]"),
        "strings": np.array(["ab", "\u00e9"], dtype="<U2"),
    }


def test_round_trip_is_byte_exact(tmp_path):
    vault = ModelVault(tmp_path, 16)
    sd = _cases()
    vault.add_model("m", sd)
    loaded = vault.load_model("m")
    assert list(loaded) == sorted(sd)
    for name, value in sd.items():
        got = loaded[name]
        assert got.dtype == value.dtype and got.shape == value.shape, name
        assert got.tobytes() == np.ascontiguousarray(value).tobytes(), name
        assert got.flags.c_contiguous and not got.flags.writeable
    with pytest.raises(ValueError):
        loaded["half"][0] = 1


def test_block_cutting_and_manifest(tmp_path):
    vault = ModelVault(tmp_path, 16)
    m = vault.add_model("m", _cases())
    by_name = {t["name"]: t for t in m["tensors"]}
    assert [len(by_name[n]["blocks"]) for n in ("empty", "one_block", "one_more", "repeated")] == [0, 1, 2, 4]
    assert len(set(by_name["repeated"]["blocks"])) == 1
    one_more = by_name["one_more"]["blocks"]
    assert os.path.getsize(vault.root / "blocks" / one_more[1]) == 1
    assert by_name["big_endian"]["dtype"] == ">f8"
    assert by_name["transposed"]["shape"] == [5, 6]


def test_zero_dimensional_array_is_stored_with_one_axis(tmp_path):
    vault = ModelVault(tmp_path)
    m = vault.add_model("m", {"s": np.float32(2.5)})
    assert m["tensors"][0]["shape"] == [1]
    got = vault.load_model("m")["s"]
    assert got.shape == (1,) and got[0] == np.float32(2.5)


def test_manifest_json_byte_for_byte(tmp_path):
    vault = ModelVault(tmp_path, 8)
    sd = {"w\u00e9\U0001f600/\"\\\n": np.arange(3, dtype=np.int32)}
    m = vault.add_model("org/mod\u00e8le", sd, "adapter", "org/base")
    assert list(m) == ["model_id", "kind", "base", "block_size", "tensors"]
    assert list(m["tensors"][0]) == ["name", "dtype", "shape", "nbytes", "blocks"]
    text = manifest_text(vault, "org__mod\u00e8le.json")
    assert text == json.dumps(m).encode("ascii")
    assert b"\\u00e8" in text and b"\\ud83d\\ude00" in text and b"org/mod" in text
    assert not text.endswith(b"\n")
    assert m["model_id"] == "org/mod\u00e8le" and m["base"] == "org/base" and m["block_size"] == 8


def test_empty_state_dict(tmp_path):
    vault = ModelVault(tmp_path)
    m = vault.add_model("e", {})
    assert m == {"model_id": "e", "kind": "base", "base": None, "block_size": 1048576, "tensors": []}
    assert vault.load_model("e") == {} and block_files(vault) == []


def test_identical_tensors_and_models_share_blocks(tmp_path, rng):
    vault = ModelVault(tmp_path, 64)
    base = {"a": rng.standard_normal(100).astype(np.float32), "b": rng.standard_normal(40).astype(np.float32)}
    m1 = vault.add_model("base", base)
    before = block_files(vault)
    mtimes = {f: os.stat(vault.root / "blocks" / f).st_mtime_ns for f in before}
    m2 = vault.add_model("ft", dict(base), "adapter", "base")
    assert block_files(vault) == before
    assert {f: os.stat(vault.root / "blocks" / f).st_mtime_ns for f in before} == mtimes
    assert [t["blocks"] for t in m1["tensors"]] == [t["blocks"] for t in m2["tensors"]]


def test_existing_block_file_is_reused_unread(tmp_path):
    vault = ModelVault(tmp_path, 4)
    data = np.arange(1, dtype=np.int32)
    digest = store.ModelVault._put_block(vault, data.tobytes())
    path = vault.root / "blocks" / digest
    path.write_bytes(b"XXXX")  # a stale file under the digest is trusted, not rewritten
    vault.add_model("m", {"t": data})
    assert path.read_bytes() == b"XXXX"
    assert vault._put_block(b"XXXX") != digest


def test_put_block_and_paths(tmp_path):
    vault = ModelVault(tmp_path)
    h = vault._put_block(b"hello")
    assert h == "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"
    assert vault._block_path(h) == tmp_path / "blocks" / h
    assert (tmp_path / "blocks" / h).read_bytes() == b"hello"
    assert vault._manifest_path("org/m") == tmp_path / "manifests" / "org__m.json"
    with pytest.raises(TypeError):
        vault._put_block(bytearray(b"x"))
    with pytest.raises(ValueError):
        vault._block_path("../../etc/passwd")


def test_storing_again_replaces_manifest_and_keeps_old_blocks(tmp_path):
    vault = ModelVault(tmp_path, 8)
    vault.add_model("m", {"t": np.arange(4, dtype=np.int64)})
    old = set(block_files(vault))
    vault.add_model("m", {"t": np.arange(4, 8, dtype=np.int64)})
    assert old <= set(block_files(vault))
    assert vault.load_model("m")["t"].tolist() == [4, 5, 6, 7]


# ---------------------------------------------------------------- refusals


@pytest.mark.parametrize(
    "args, error",
    [
        ((b"m", {}), TypeError),
        (("m", [("a", np.zeros(1))]), TypeError),
        (("m", {"a": np.zeros(1)}, b"base"), TypeError),
        (("m", {"a": np.zeros(1)}, "adapter", 3), TypeError),
        (("m", {1: np.zeros(1)}), TypeError),
        (("", {}), ValueError),
        (("a\0b", {}), ValueError),
        (("a\\b", {}), ValueError),
        (("m", {"a": np.zeros(1), "o": np.array([1, None], dtype=object)}), ValueError),
        (("m", {"a": np.zeros(1), "s": np.zeros(2, dtype=[("x", "<i4"), ("y", "<f4")])}), ValueError),
    ],
)
def test_add_model_refuses_before_writing(tmp_path, args, error):
    vault = ModelVault(tmp_path)
    with pytest.raises(error):
        vault.add_model(*args)
    assert block_files(vault) == [] and os.listdir(tmp_path / "manifests") == []


@pytest.mark.parametrize("block_size, error", [(0, ValueError), (-1, ValueError), (1.5, TypeError)])
def test_block_size_changed_after_construction_is_checked(tmp_path, block_size, error):
    vault = ModelVault(tmp_path)
    vault.block_size = block_size
    with pytest.raises(error):
        vault.add_model("m", {"a": np.zeros(4)})
    assert block_files(vault) == []


def test_block_size_of_numpy_integer_is_written_as_an_integer(tmp_path):
    vault = ModelVault(tmp_path)
    vault.block_size = np.int64(8)
    m = vault.add_model("m", {"a": np.zeros(4)})
    assert m["block_size"] == 8 and type(m["block_size"]) is int and len(m["tensors"][0]["blocks"]) == 4


def test_colliding_ids_never_replace_each_other(tmp_path):
    vault = ModelVault(tmp_path, 8)
    vault.add_model("a/b", {"t": np.arange(3)})
    before = manifest_text(vault, "a__b.json")
    with pytest.raises(ValueError, match="a/b"):
        vault.add_model("a__b", {"t": np.arange(100)})
    assert manifest_text(vault, "a__b.json") == before and len(block_files(vault)) == 3
    with pytest.raises(FileNotFoundError):
        vault.load_model("a__b")
    vault.remove_model("a__b")
    assert vault.load_model("a/b")["t"].tolist() == [0, 1, 2]
    vault.remove_model("a/b")
    assert os.listdir(tmp_path / "manifests") == []


# ---------------------------------------------------------------- loading


def test_load_errors(tmp_path):
    vault = ModelVault(tmp_path, 4)
    with pytest.raises(FileNotFoundError):
        vault.load_model("never")
    m = vault.add_model("m", {"t": np.arange(3, dtype=np.int32)})
    os.remove(vault.root / "blocks" / m["tensors"][0]["blocks"][1])
    with pytest.raises(FileNotFoundError):
        vault.load_model("m")


def test_load_refuses_digests_that_are_not_digests(tmp_path):
    vault = ModelVault(tmp_path)
    (tmp_path / "secret").write_bytes(b"\0" * 4)
    for bad in ["../secret", "A" * 64, 7]:
        manifest = {"model_id": "m", "tensors": [{"name": "t", "dtype": "int32", "shape": [1], "nbytes": 4,
                                                  "blocks": [bad]}]}
        (tmp_path / "manifests" / "m.json").write_text(json.dumps(manifest))
        with pytest.raises(ValueError, match="'m'.*invalid block digest"):
            vault.load_model("m")


def test_load_ignores_manifest_block_size_and_accepts_any_json(tmp_path):
    vault = ModelVault(tmp_path, 4)
    vault.add_model("m", {"t": np.arange(5, dtype=np.int16)})
    path = tmp_path / "manifests" / "m.json"
    manifest = json.loads(path.read_text())
    manifest["block_size"] = 999
    path.write_text(json.dumps(manifest, indent=4))
    assert ModelVault(tmp_path, 64).load_model("m")["t"].tolist() == [0, 1, 2, 3, 4]


def test_remove_model(tmp_path):
    vault = ModelVault(tmp_path, 4)
    assert vault.remove_model("never") is None
    vault.add_model("m", {"t": np.arange(3)})
    blocks = block_files(vault)
    vault.remove_model("m")
    assert os.listdir(tmp_path / "manifests") == [] and block_files(vault) == blocks


# ---------------------------------------------------------------- atomicity


def test_interrupted_store_leaves_earlier_model_loadable(tmp_path):
    """A write that fails part-way (file size limit) keeps the old manifest and leaves no short file."""
    vault = ModelVault(tmp_path, 4096)
    vault.add_model("m", {"t": np.arange(10, dtype=np.int64)})
    before = manifest_text(vault, "m.json")
    script = textwrap.dedent(
        f"""
        import resource, signal, numpy as np
        from quendrel_zorv.store import ModelVault
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (3000, 3000))
        v = ModelVault({str(tmp_path)!r}, 4096)
        small = np.arange(8, dtype=np.int64)
        big = np.random.default_rng(0).standard_normal(4096)
        try:
            v.add_model("m", {{"a": small, "b": big}})
        except OSError as e:
            print("errno", e.errno)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, check=True).stdout
    assert out.strip() == "errno 27"  # EFBIG
    assert manifest_text(vault, "m.json") == before
    assert vault.load_model("m")["t"].tolist() == list(range(10))
    for name in block_files(vault):  # no short file under a digest name, no leftover temporary
        assert hashlib.sha256((tmp_path / "blocks" / name).read_bytes()).hexdigest() == name


# The killed writer and the checks build the same models from the same source.
_MODEL_SOURCE = textwrap.dedent(
    """
    import numpy as np

    def model(i):
        rng = np.random.default_rng(i)
        return {"a": rng.standard_normal(1 << 19).astype(np.float32), "b": rng.integers(0, 255, 3 << 20, np.uint8)}
    """
)
_KILLED_WRITER = _MODEL_SOURCE + textwrap.dedent(
    """
    import sys
    from quendrel_zorv.store import ModelVault

    vault = ModelVault(sys.argv[1], 1 << 18)
    first = int(sys.argv[2])
    models = [model(i) for i in range(first, first + 6)]  # built before the clock starts
    print("ready", flush=True)
    for i, sd in enumerate(models, first):
        vault.add_model(f"m/{i}", sd)
        print(i, flush=True)
    """
)


def _check_vault_after_crash(root, stored, model):
    """Every reader's view is sound; returns how many leftovers (temporary or unreferenced files) there are."""
    leftovers = 0
    for name in os.listdir(root / "manifests"):
        if name.endswith(".json"):
            json.loads((root / "manifests" / name).read_bytes())
        else:
            assert name.startswith(".zorv-tmp-"), name
            leftovers += 1
    vault = ModelVault(root)
    refs = vault.referenced_hashes()
    for name in os.listdir(root / "blocks"):
        if re.fullmatch("[0-9a-f]{64}", name):
            assert hashlib.sha256((root / "blocks" / name).read_bytes()).hexdigest() == name
            leftovers += name not in refs
        else:
            assert name.startswith(".zorv-tmp-"), name
            leftovers += 1
    for i in stored:
        loaded = vault.load_model(f"m/{i}")
        assert {k: v.tobytes() for k, v in loaded.items()} == {k: v.tobytes() for k, v in model(i).items()}
    return leftovers


def _read_line(proc):
    assert select.select([proc.stdout], [], [], 30)[0], "the writer went silent"
    return proc.stdout.readline()


def _wait_for_new_temp(folder, known):
    deadline = time.monotonic() + 30
    while not any(n.startswith(".zorv-tmp-") and n not in known for n in os.listdir(folder)):
        assert time.monotonic() < deadline, "the writer wrote no block"
        time.sleep(0.0005)


def test_store_killed_part_way_leaves_every_reader_a_sound_vault(tmp_path):
    """SIGKILL at several moments of a run of add_model calls (5 MiB models, 256 KiB blocks)."""
    root = tmp_path / "vault"
    namespace = {}
    exec(_MODEL_SOURCE, namespace)
    stored, leftovers = [], 0
    # Moments: models stored first, then whether to wait for a block being written, then a pause.
    moments = [(0, False, 0.0), (0, True, 0.0), (1, False, 0.0), (1, True, 0.0), (2, False, 0.03)]
    for round_no, (models, mid_block, pause) in enumerate(moments):
        known = set(os.listdir(root / "blocks")) if root.exists() else set()
        proc = subprocess.Popen([sys.executable, "-c", _KILLED_WRITER, str(root), str(100 * round_no)],
                                cwd=tmp_path, stdout=subprocess.PIPE, text=True)
        try:
            assert _read_line(proc) == "ready\n"
            stored += [int(_read_line(proc)) for _ in range(models)]
            if mid_block:
                _wait_for_new_temp(root / "blocks", known)
            time.sleep(pause)
        finally:
            proc.send_signal(signal.SIGKILL)
            out, _ = proc.communicate(timeout=30)
        assert proc.returncode == -signal.SIGKILL, "the writer finished before it was killed"
        stored += [int(line) for line in out.split()]
        found = _check_vault_after_crash(root, stored, namespace["model"])
        assert found > leftovers or not mid_block, "a kill inside add_model left nothing to collect"
        leftovers = found
    ModelVault(root).gc()
    assert not [n for d in ("blocks", "manifests") for n in os.listdir(root / d) if n.startswith(".zorv-tmp-")]
    assert _check_vault_after_crash(root, stored, namespace["model"]) == 0


_WITHOUT_ASYNC_FLUSH = textwrap.dedent(
    """
    import ctypes, errno, hashlib, os, struct, sys
    import numpy as np
    from quendrel_zorv.store import ModelVault

    # A seccomp filter that refuses one system call, as kernels without asynchronous I/O or
    # sandboxes that forbid it do.
    nr, err = int(sys.argv[2]), int(sys.argv[3])
    ld, jeq, ret = 0x20, 0x15, 0x06
    insn = lambda code, k, jt=0, jf=0: struct.pack("HBBI", code, jt, jf, k)
    prog = b"".join([insn(ld, 4), insn(jeq, 0xC000003E, 0, 3), insn(ld, 0), insn(jeq, nr, 0, 1),
                     insn(ret, 0x00050000 | err), insn(ret, 0x7FFF0000)])
    class Prog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(38, 1, 0, 0, 0) == 0  # no new privileges
    assert libc.prctl(22, 2, ctypes.byref(Prog(len(prog) // 8, prog)), 0, 0) == 0, ctypes.get_errno()
    ctx = ctypes.c_ulong(0)
    assert libc.syscall(nr, 0, ctypes.byref(ctx)) == -1 and ctypes.get_errno() == err  # the filter holds

    vault = ModelVault(sys.argv[1], 4096)
    sd = {"w": np.random.default_rng(0).standard_normal(30000), "z": np.zeros(5000)}
    m = vault.add_model("m", sd)
    assert {k: v.tobytes() for k, v in vault.load_model("m").items()} == {k: v.tobytes() for k, v in sd.items()}
    names = os.listdir(vault.root / "blocks")
    assert sorted(names) == sorted({h for t in m["tensors"] for h in t["blocks"]})
    for n in names:
        assert hashlib.sha256((vault.root / "blocks" / n).read_bytes()).hexdigest() == n
    print("ok")
    """
)


@pytest.mark.skipif(not (sys.platform == "linux" and os.uname().machine == "x86_64"), reason="x86-64 Linux filter")
@pytest.mark.parametrize("refused, nr, err", [("io_setup", 206, "ENOSYS"), ("io_submit", 209, "EPERM")])
def test_store_flushes_in_turn_without_asynchronous_flushes(tmp_path, refused, nr, err):
    import errno

    out = subprocess.run([sys.executable, "-c", _WITHOUT_ASYNC_FLUSH, str(tmp_path / "v"), str(nr),
                          str(getattr(errno, err))], cwd=tmp_path, capture_output=True, text=True)
    assert out.stdout == "ok\n", out.stderr


# ---------------------------------------------------------------- inventory and statistics


def test_empty_vault_figures(tmp_path):
    vault = ModelVault(tmp_path)
    assert vault.list_models() == [] and vault.param_counts() == []
    assert (vault.logical_bytes(), vault.physical_bytes(), vault.gc()) == (0, 0, 0)
    assert vault.referenced_hashes() == set()
    stats = vault.stats()
    assert list(stats.items()) == [("models", 0), ("logical_bytes", 0), ("physical_bytes", 0),
                                   ("dedup_ratio", 1.0), ("saved_fraction", 0.0)]
    deploy = vault.deployment_stats()
    assert list(deploy.items()) == [("bases", 0), ("adapters", 0), ("naive_full_bytes", 0), ("vault_bytes", 0),
                                    ("ratio", 1.0)]


def test_listing_order_is_manifest_file_order(tmp_path):
    vault = ModelVault(tmp_path)
    for mid in ["m/x", "m2", "m"]:
        vault.add_model(mid, {"t": np.zeros(2, np.float32)})
    assert [m["model_id"] for m in vault.list_models()] == ["m", "m2", "m/x"]
    assert [m["model_id"] for m in vault.param_counts()] == ["m", "m2", "m/x"]
    assert list(vault.list_models()[0]) == ["model_id", "kind", "base", "logical_bytes"]
    assert list(vault.param_counts()[0]) == ["model_id", "kind", "base", "params"]


def test_param_counts(tmp_path):
    vault = ModelVault(tmp_path)
    vault.add_model("a", {"w": np.zeros((3, 4)), "s": np.float16(1), "z": np.zeros((0, 5))}, "adapter", "b")
    vault.add_model("b", {})
    assert vault.param_counts() == [
        {"model_id": "a", "kind": "adapter", "base": "b", "params": 13},
        {"model_id": "b", "kind": "base", "base": None, "params": 0},
    ]


def test_two_identical_models_halve_the_bytes(tmp_path, rng):
    vault = ModelVault(tmp_path, 64)
    sd = {"w": rng.standard_normal(96).astype(np.float32)}  # 6 distinct blocks
    m = vault.add_model("x", sd)
    vault.add_model("y", sd)
    stats = vault.stats()
    assert stats == {"models": 2, "logical_bytes": 768, "physical_bytes": 384, "dedup_ratio": 2.0,
                     "saved_fraction": 0.5}
    assert vault.referenced_hashes() == set(m["tensors"][0]["blocks"])


def test_deployment_stats_naive_cost(tmp_path, rng):
    vault = ModelVault(tmp_path, 64)
    base = {"w": rng.standard_normal(64).astype(np.float32)}
    vault.add_model("base", base)
    for i in range(2):
        vault.add_model(f"ft{i}", {"w": base["w"] + i + 1}, "adapter", "base")
    vault.add_model("lost", {"w": np.zeros(8, np.float32)}, "adapter", None)
    vault.add_model("odd", {"w": np.ones(100, np.float32)}, "Base")
    d = vault.deployment_stats()
    B, vault_bytes = 256, vault.physical_bytes()
    assert d == {"bases": 1, "adapters": 3, "naive_full_bytes": 3 * B + 32, "vault_bytes": vault_bytes,
                 "ratio": (3 * B + 32) / vault_bytes}
    assert vault.stats()["models"] == 5


def test_duplicate_base_manifests_count_once_with_later_bytes(tmp_path):
    vault = ModelVault(tmp_path)
    vault.add_model("b1", {"w": np.zeros(4, np.uint8)})
    vault.add_model("b2", {"w": np.zeros(10, np.uint8)})
    for name in ("b1", "b2"):  # hand-placed manifests that both claim the id "base"
        path = tmp_path / "manifests" / f"{name}.json"
        path.write_text(path.read_text().replace(f'"{name}"', '"base"'))
    d = vault.deployment_stats()
    assert (d["bases"], d["naive_full_bytes"]) == (1, 10)


def test_remove_then_gc_reclaims_exactly_the_orphans(tmp_path, rng):
    vault = ModelVault(tmp_path, 32)
    shared = rng.standard_normal(16).astype(np.float32)
    own = rng.standard_normal(24).astype(np.float32)
    vault.add_model("keep", {"a": shared})
    vault.add_model("drop", {"a": shared, "b": own})
    physical = vault.physical_bytes()
    vault.remove_model("drop")
    assert vault.stats()["models"] == 1 and vault.physical_bytes() == physical
    assert vault.gc() == own.nbytes
    assert vault.physical_bytes() == shared.nbytes and vault.gc() == 0
    assert vault.load_model("keep")["a"].tobytes() == shared.tobytes()


def test_foreign_and_temporary_files(tmp_path):
    vault = ModelVault(tmp_path)
    h = vault.add_model("m", {"a": np.arange(4, dtype=np.int32)})["tensors"][0]["blocks"][0]
    (tmp_path / "blocks" / "foreign").write_bytes(b"12345")
    (tmp_path / "blocks" / ".zorv-tmp-1-0").write_bytes(b"123")  # left by an interrupted write
    (tmp_path / "manifests" / ".zorv-tmp-1-1").write_bytes(b"{broken")
    (tmp_path / "manifests" / ".zorv-tmp-1-2-x.json").write_bytes(b"{broken")  # the older naming
    assert vault.physical_bytes() == 16 + 5
    assert [m["model_id"] for m in vault.list_models()] == ["m"]
    assert vault.gc() == 8  # the manifest leftovers hold no block bytes
    assert block_files(vault) == [h] and os.listdir(tmp_path / "manifests") == ["m.json"]


def test_referenced_block_whose_bytes_changed_stays(tmp_path):
    vault = ModelVault(tmp_path)
    h = vault.add_model("m", {"a": np.arange(4, dtype=np.int32)})["tensors"][0]["blocks"][0]
    (tmp_path / "blocks" / h).write_bytes(b"xx")
    assert vault.gc() == 0 and vault.physical_bytes() == 2


def test_damaged_manifest_fails_every_reader_and_gc_deletes_nothing(tmp_path):
    vault = ModelVault(tmp_path)
    vault.add_model("m", {"a": np.arange(4, dtype=np.int32)})
    (tmp_path / "blocks" / "orphan").write_bytes(b"1")
    (tmp_path / "manifests" / "zz.json").write_text('{"model_id": "zz"')
    for op in ("list_models", "logical_bytes", "param_counts", "stats", "deployment_stats", "referenced_hashes",
               "gc"):
        with pytest.raises(ValueError):
            getattr(vault, op)()
    assert len(block_files(vault)) == 2 and vault.physical_bytes() == 17
    (tmp_path / "manifests" / "zz.json").write_text('{"model_id": "zz", "tensors": []}')
    with pytest.raises(KeyError, match="kind"):
        vault.list_models()


@pytest.mark.parametrize("bad", ["upper", "short", "../x", 7, None, "dir/../digest"])
def test_gc_refuses_a_damaged_block_entry_and_deletes_nothing(tmp_path, bad):
    vault = ModelVault(tmp_path, 8)
    m = vault.add_model("victim", {"t": np.arange(4, dtype=np.int32)})
    vault.add_model("gone", {"t": np.arange(8, 12, dtype=np.int32)})
    vault.remove_model("gone")  # its blocks are garbage, but gc must not get that far
    real = m["tensors"][0]["blocks"][0]
    bad = {"upper": real.upper(), "short": real[:63], "dir/../digest": f"x/../{real}"}.get(bad, bad)
    path = tmp_path / "manifests" / "victim.json"
    damaged = json.loads(path.read_text())
    damaged["tensors"][0]["blocks"][0] = bad
    path.write_text(json.dumps(damaged))
    before = block_files(vault)
    for op in (vault.gc, vault.referenced_hashes):
        with pytest.raises(ValueError, match=re.escape(f"'victim' names an invalid block digest: {bad!r}")):
            op()
    assert block_files(vault) == before


def test_damaged_block_entry_in_a_manifest_without_id_names_its_file(tmp_path):
    vault = ModelVault(tmp_path)
    (tmp_path / "manifests" / "odd.json").write_text('{"tensors": [{"blocks": ["ABC"]}]}')
    with pytest.raises(ValueError, match=r"odd\.json.*'ABC'"):
        vault.gc()


def test_missing_manifests_folder_never_empties_the_vault(tmp_path):
    vault = ModelVault(tmp_path)
    vault.add_model("m", {"a": np.arange(4, dtype=np.int32)})
    os.remove(tmp_path / "manifests" / "m.json")
    os.rmdir(tmp_path / "manifests")
    assert vault.list_models() == [] and vault.stats()["models"] == 0
    with pytest.raises(FileNotFoundError):
        vault.gc()
    assert len(block_files(vault)) == 1


def test_manifests_folder_that_cannot_be_listed_is_an_error(tmp_path):
    vault = ModelVault(tmp_path)
    vault.add_model("m", {"a": np.arange(4, dtype=np.int32)})
    os.rename(tmp_path / "manifests", tmp_path / "moved")
    (tmp_path / "manifests").write_text("not a folder")
    for op in ("list_models", "param_counts", "stats", "referenced_hashes", "gc"):
        with pytest.raises(NotADirectoryError):
            getattr(vault, op)()
    assert len(block_files(vault)) == 1


def test_inventory_docstrings():
    assert ModelVault.gc.__doc__ == "Delete blocks no manifest references. Returns bytes reclaimed."
    assert ModelVault.logical_bytes.__doc__ == "Bytes if every model were stored independently (no dedup)."
    assert ModelVault.physical_bytes.__doc__ == "Actual bytes on disk = sum of unique blocks."
    assert ModelVault.param_counts.__doc__.startswith("Per-model parameter count (sum of tensor element counts) + role.")
    assert ModelVault.deployment_stats.__doc__.startswith(
        "The product number: vs serving every fine-tune as a FULL merged model.")
