import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from quendrel_zorv import hubport

HF_VARS = ("HF_HOME", "HF_HUB_DISABLE_SYMLINKS_WARNING")
HEAVY = ("huggingface_hub", "safetensors", "torch", "transformers", "datasets")
PATTERNS = ["*.safetensors", "*.json", "*.txt", "tokenizer*", "*.model"]


def run_python(code, **env):
    """Run code in a fresh interpreter; returns its standard output."""
    full_env = {**os.environ, **env}
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True, cwd="/", env=full_env
    ).stdout


@pytest.fixture
def clean_env(monkeypatch):
    for var in HF_VARS:
        monkeypatch.delenv(var, raising=False)
    return os.environ


class StrSub(str):
    pass


# ------------------------------------------------------------------ module frame


def test_import_loads_numpy_and_nothing_heavier():
    out = run_python(
        f"""
        import sys
        from quendrel_zorv import hubport
        print("numpy" in sys.modules, [m for m in {HEAVY!r} if m in sys.modules])
        try:
            hubport.snapshot(__import__("pathlib").Path("org/name"))
        except TypeError:
            pass
        print([m for m in {HEAVY!r} if m in sys.modules])
        """
    )
    assert out.split("\n")[:2] == ["True []", "[]"]


def test_binding_order_and_module_values():
    public = [n for n in vars(hubport) if not n.startswith("__")]
    functions = [n for n in public if callable(getattr(hubport, n)) and n not in ("Path",)]
    assert functions[: len(ORDER)] == ORDER
    assert hubport.np is np and hubport.os is os and hubport.Path is pathlib.Path


ORDER = [
    "ensure_cache",
    "snapshot",
    "_shard_files",
    "model_disk_bytes",
    "load_state_dict_numpy",
    "_bf16_safe_load",
    "load_state_dict_numpy_safe",
]


# ----------------------------------------------------------------- ensure_cache


@pytest.mark.parametrize(
    "preset, expected",
    [
        ({}, {"HF_HOME": "rel/cache", "HF_HUB_DISABLE_SYMLINKS_WARNING": "1"}),
        ({"HF_HOME": "/elsewhere"}, {"HF_HOME": "/elsewhere", "HF_HUB_DISABLE_SYMLINKS_WARNING": "1"}),
        ({"HF_HOME": ""}, {"HF_HOME": "", "HF_HUB_DISABLE_SYMLINKS_WARNING": "1"}),
        ({"HF_HUB_DISABLE_SYMLINKS_WARNING": "0"}, {"HF_HOME": "rel/cache", "HF_HUB_DISABLE_SYMLINKS_WARNING": "0"}),
    ],
)
def test_ensure_cache_sets_only_absent_variables(clean_env, monkeypatch, tmp_path, preset, expected):
    for var, value in preset.items():
        monkeypatch.setenv(var, value)
    monkeypatch.chdir(tmp_path)
    assert hubport.ensure_cache("rel/cache") is None
    assert {v: os.environ.get(v) for v in HF_VARS} == expected
    assert list(tmp_path.iterdir()) == []  # the directory is neither created nor checked


def test_ensure_cache_first_directory_wins_and_children_see_it(clean_env):
    hubport.ensure_cache("/first")
    hubport.ensure_cache("/second")
    assert os.environ["HF_HOME"] == "/first"
    out = subprocess.run(
        [sys.executable, "-c", "import os; print(os.environ['HF_HOME'], os.environ['HF_HUB_DISABLE_SYMLINKS_WARNING'])"],
        capture_output=True, text=True, check=True,
    ).stdout
    assert out.split() == ["/first", "1"]


def test_ensure_cache_nul_fails_before_the_second_variable(clean_env):
    with pytest.raises(ValueError):
        hubport.ensure_cache("a\0b")
    assert not any(v in os.environ for v in HF_VARS)


@pytest.mark.parametrize("bad", [None, pathlib.Path("/tmp/c"), b"/tmp/c", StrSub("/tmp/c"), 3])
def test_ensure_cache_refuses_other_kinds_and_touches_nothing(clean_env, bad):
    with pytest.raises(TypeError, match="cache_dir"):
        hubport.ensure_cache(bad)
    assert not any(v in os.environ for v in HF_VARS)


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), (("a", "b"), {}), (("a",), {"cache_dir": "b"}), ((), {"cache": "a"})],
)
def test_ensure_cache_argument_counts(clean_env, args, kwargs):
    with pytest.raises(TypeError):
        hubport.ensure_cache(*args, **kwargs)
    assert not any(v in os.environ for v in HF_VARS)
    hubport.ensure_cache(cache_dir="/by/keyword")
    assert os.environ["HF_HOME"] == "/by/keyword"


# --------------------------------------------------------------------- snapshot


@pytest.fixture
def fake_download(monkeypatch, tmp_path):
    huggingface_hub = pytest.importorskip("huggingface_hub")
    calls = []

    def snapshot_download(*args, **kwargs):
        calls.append((args, kwargs))
        return str(tmp_path / "snap")

    monkeypatch.setattr(huggingface_hub, "snapshot_download", snapshot_download)
    return calls


def test_snapshot_makes_exactly_the_documented_call(fake_download, tmp_path):
    local = str(tmp_path)  # an existing directory's text is still a repository id
    first = hubport.snapshot("org/model")
    second = hubport.snapshot(repo_id=local)
    assert first == second == tmp_path / "snap" and isinstance(first, pathlib.Path)
    assert fake_download == [(("org/model",), {"allow_patterns": PATTERNS}), ((local,), {"allow_patterns": PATTERNS})]
    assert fake_download[0][1]["allow_patterns"] is not fake_download[1][1]["allow_patterns"]


@pytest.mark.parametrize("bad", [pathlib.Path("org/model"), None, b"org/model", StrSub("org/model")])
def test_snapshot_refuses_other_kinds_before_the_hub(fake_download, bad):
    with pytest.raises(TypeError, match="repo_id"):
        hubport.snapshot(bad)
    assert fake_download == []


def test_snapshot_errors_propagate_unchanged(monkeypatch):
    huggingface_hub = pytest.importorskip("huggingface_hub")
    error = OSError("refused")

    def snapshot_download(*args, **kwargs):
        raise error

    monkeypatch.setattr(huggingface_hub, "snapshot_download", snapshot_download)
    with pytest.raises(OSError) as info:
        hubport.snapshot("org/model")
    assert info.value is error


def test_snapshot_without_hub_client_is_an_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)
    with pytest.raises(ImportError, match="huggingface_hub"):
        hubport.snapshot("org/model")


def test_snapshot_offline_from_a_laid_out_cache(hub_cache):
    """The real hub client, offline, finds the repository where ensure_cache put the cache."""
    hf_home, repo_id, snapshot_dir = hub_cache
    env = {k: v for k, v in os.environ.items() if not k.startswith("HF_")}
    env.update(HF_HUB_OFFLINE="1")
    code = textwrap.dedent(
        f"""
        from quendrel_zorv import hubport
        hubport.ensure_cache({str(hf_home)!r})
        path = hubport.snapshot({repo_id!r})
        print(type(path).__name__, path)
        print(sorted(p.name for p in path.iterdir()))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd="/", env=env)
    kind, path = out.stdout.splitlines()[0].split(" ", 1)
    assert kind.endswith("Path") and pathlib.Path(path).resolve() == snapshot_dir.resolve()
    assert "model.safetensors" in out.stdout and "config.json" in out.stdout


# ------------------------------------------------------------ shards on disk

LOADERS = [hubport.load_state_dict_numpy, hubport.load_state_dict_numpy_safe]
DIR_FUNCTIONS = [hubport._shard_files, hubport.model_disk_bytes, *LOADERS]


def reader_keys(shard):
    from safetensors import safe_open

    with safe_open(str(shard), framework="np") as f:
        return list(f.keys())


def written_arrays(tensors):
    """{file: {name: tensor}} of numpy arrays or torch tensors, as float64 numpy."""
    return {
        file: {k: np.asarray(v.float().numpy() if hasattr(v, "float") else v, np.float64) for k, v in shard.items()}
        for file, shard in tensors.items()
    }


def test_shard_files_sort_as_text(numbered_shards_dir):
    (numbered_shards_dir / "config.json").write_text("{}")
    shards = hubport._shard_files(numbered_shards_dir)
    assert type(shards) is list and all(isinstance(p, pathlib.Path) for p in shards)
    assert [p.name for p in shards] == ["model-10.safetensors", "model-9.safetensors"]
    assert hubport._shard_files(numbered_shards_dir) is not shards


@pytest.mark.parametrize("layout", ["empty", "other-files", "subdirectory", "missing"])
@pytest.mark.parametrize("func", DIR_FUNCTIONS, ids=lambda f: f.__name__)
def test_folder_without_shards(tmp_path, numbered_shards_dir, layout, func):
    folder = tmp_path / "model"
    if layout != "missing":
        folder.mkdir()
    if layout == "other-files":
        for name in ("config.json", "tokenizer.json", "pytorch_model.bin", "model.safetensors.index.json"):
            (folder / name).write_text("{}")
    if layout == "subdirectory":
        (folder / "sub").mkdir()
        (folder / "sub" / "model.safetensors").write_bytes((numbered_shards_dir / "model-9.safetensors").read_bytes())
    with pytest.raises(FileNotFoundError) as info:
        func(folder)
    assert str(info.value) == f"No .safetensors in {folder}" and info.value.args == (f"No .safetensors in {folder}",)


@pytest.mark.parametrize("func", DIR_FUNCTIONS, ids=lambda f: f.__name__)
def test_text_folder_is_an_attribute_error(numbered_shards_dir, func):
    with pytest.raises(AttributeError):
        func(str(numbered_shards_dir))


def test_model_disk_bytes_counts_shards_and_link_targets(tmp_path, numbered_shards_dir):
    shard_sizes = [p.stat().st_size for p in numbered_shards_dir.glob("*.safetensors")]
    folder = tmp_path / "model"
    folder.mkdir()
    (folder / "config.json").write_text("{" + " " * 5000 + "}")
    for i, shard in enumerate(sorted(numbered_shards_dir.glob("*.safetensors"))):
        os.symlink(shard, folder / f"part-{i}.safetensors")
    total = hubport.model_disk_bytes(folder)
    assert type(total) is int and total == sum(shard_sizes)
    os.symlink(tmp_path / "gone", folder / "dangling.safetensors")
    with pytest.raises(FileNotFoundError):
        hubport.model_disk_bytes(folder)


# ---------------------------------------------------------------- loaders


@pytest.mark.parametrize("loader", LOADERS, ids=lambda f: f.__name__)
def test_loaders_merge_shards_in_order_last_value_first_position(numbered_shards_dir, loader):
    from fixtures.shards import numbered_shard_tensors

    written = numbered_shard_tensors()
    shards = hubport._shard_files(numbered_shards_dir)
    expected_order = list(dict.fromkeys(k for s in shards for k in reader_keys(s)))
    sd = loader(numbered_shards_dir)
    assert type(sd) is dict and list(sd) == expected_order
    assert list(sd).index("shared.weight") < list(sd).index("layers.1.count")
    np.testing.assert_array_equal(sd["shared.weight"], np.full((2, 2), 9.0, np.float32))
    for shard in written.values():
        for name, array in shard.items():
            if name != "shared.weight":
                assert sd[name].dtype == np.float32 and sd[name].shape == array.shape
                np.testing.assert_array_equal(sd[name], array.astype(np.float32))


@pytest.mark.parametrize("loader", LOADERS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("dtype", [np.float16, np.float64, "float16", np.dtype("int32")])
def test_loaders_convert_every_tensor_to_dtype(numbered_shards_dir, loader, dtype):
    sd = loader(numbered_shards_dir, dtype)
    assert {a.dtype for a in sd.values()} == {np.dtype(dtype)}
    np.testing.assert_array_equal(sd["layers.1.count"], np.arange(6).reshape(2, 3).astype(dtype))
    np.testing.assert_array_equal(sd["layers.1.mask"], np.array([1, 0, 1], dtype))


def test_default_dtype_stores_float32_arrays_as_read(monkeypatch, numbered_shards_dir):
    """The conversion must not copy an array that already has the wanted type."""
    safetensors = pytest.importorskip("safetensors")
    real_open, read = safetensors.safe_open, {}

    class Reader:
        def __init__(self, inner):
            self.inner = inner

        def keys(self):
            return self.inner.keys()

        def get_tensor(self, name):
            read[name] = self.inner.get_tensor(name)
            return read[name]

    class Opened:
        def __init__(self, *args, **kwargs):
            self.cm = real_open(*args, **kwargs)

        def __enter__(self):
            return Reader(self.cm.__enter__())

        def __exit__(self, *exc):
            return self.cm.__exit__(*exc)

    monkeypatch.setattr(safetensors, "safe_open", Opened)
    sd = hubport.load_state_dict_numpy(numbered_shards_dir)
    assert sd["layers.0.weight"] is read["layers.0.weight"]
    assert sd["layers.0.half"] is not read["layers.0.half"] and sd["layers.0.half"].dtype == np.float32


def test_bf16_only_through_the_safe_loader(bf16_checkpoint_dir):
    from fixtures.shards import bf16_shard_tensors

    with pytest.raises(TypeError, match="bfloat16"):
        hubport.load_state_dict_numpy(bf16_checkpoint_dir)
    expected = written_arrays(bf16_shard_tensors())["model.safetensors"]
    for dtype in (np.float32, np.float64):
        sd = hubport.load_state_dict_numpy_safe(bf16_checkpoint_dir, dtype)
        assert sorted(sd) == sorted(expected) and {a.dtype for a in sd.values()} == {np.dtype(dtype)}
        for name, values in expected.items():
            np.testing.assert_array_equal(sd[name], values.astype(dtype))  # widened exactly
    assert sd["norm.weight"][3] != 0.0  # a bf16 subnormal survives


@pytest.mark.parametrize("as_text", [False, True])
def test_bf16_safe_load_takes_path_or_text(bf16_checkpoint_dir, as_text):
    import torch
    from safetensors.torch import load_file

    shard = bf16_checkpoint_dir / "model.safetensors"
    sd = hubport._bf16_safe_load(str(shard) if as_text else shard, np.float32)
    reference = load_file(str(shard))
    assert list(sd) == list(reference)
    for name, tensor in reference.items():
        np.testing.assert_array_equal(sd[name], tensor.to(torch.float32).numpy())


def test_mixed_checkpoint_positions_and_fallback_values(monkeypatch, mixed_checkpoint_dir):
    first, second = hubport._shard_files(mixed_checkpoint_dir)
    real, fallback_results = hubport._bf16_safe_load, []

    def recording(shard, dtype):
        fallback_results.append((shard, real(shard, dtype)))
        return fallback_results[-1][1]

    monkeypatch.setattr(hubport, "_bf16_safe_load", recording)
    sd = hubport.load_state_dict_numpy_safe(mixed_checkpoint_dir)
    assert [s for s, _ in fallback_results] == [second]  # the float32 shard never takes the fallback
    fallback = fallback_results[0][1]
    keys = reader_keys(second)
    stored_before_failure = keys[: keys.index("d.bf16")]
    assert stored_before_failure == ["c.first", "c.second"]
    assert list(sd) == reader_keys(first) + stored_before_failure + [k for k in fallback if k not in stored_before_failure]
    assert all(sd[name] is fallback[name] for name in fallback)


def test_fallback_error_keeps_the_first_error_as_context(tmp_path, numbered_shards_dir):
    folder = tmp_path / "model"
    folder.mkdir()
    (folder / "a.safetensors").write_bytes((numbered_shards_dir / "model-9.safetensors").read_bytes())
    (folder / "b.safetensors").write_bytes(b"\x08\0\0\0\0\0\0\0not json")
    with pytest.raises(Exception) as info:
        hubport.load_state_dict_numpy_safe(folder)
    with pytest.raises(Exception) as direct:
        hubport._bf16_safe_load(folder / "b.safetensors", np.float32)
    error = info.value
    assert type(error) is type(direct.value) and str(error) == str(direct.value)
    assert error.__cause__ is None and not error.__suppress_context__
    assert error.__context__ is not None and type(error.__context__) is type(direct.value)
    assert sys.exc_info() == (None, None, None)


def test_fallback_error_context_is_the_numpy_backends(monkeypatch, bf16_checkpoint_dir):
    def failing(shard, dtype):
        raise RuntimeError("fallback failed")

    monkeypatch.setattr(hubport, "_bf16_safe_load", failing)
    with pytest.raises(RuntimeError, match="fallback failed") as info:
        hubport.load_state_dict_numpy_safe(bf16_checkpoint_dir)
    assert isinstance(info.value.__context__, TypeError) and "bfloat16" in str(info.value.__context__)
    assert info.value.__cause__ is None


def test_interrupts_are_not_sent_to_the_fallback(monkeypatch, numbered_shards_dir):
    safetensors = pytest.importorskip("safetensors")
    calls = []

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(safetensors, "safe_open", interrupted)
    monkeypatch.setattr(hubport, "_bf16_safe_load", lambda *a: calls.append(a))
    with pytest.raises(KeyboardInterrupt):
        hubport.load_state_dict_numpy_safe(numbered_shards_dir)
    assert calls == []


def test_without_safetensors(monkeypatch, tmp_path, numbered_shards_dir):
    monkeypatch.setitem(sys.modules, "safetensors", None)
    with pytest.raises(ImportError):
        hubport.load_state_dict_numpy(tmp_path)  # the import comes before the listing
    with pytest.raises(FileNotFoundError):
        hubport.load_state_dict_numpy_safe(tmp_path)
    with pytest.raises(ImportError):
        hubport.load_state_dict_numpy_safe(numbered_shards_dir)  # every shard fails over, then the fallback


def test_float64_integers_exact_on_numpy_backend_through_float32_in_fallback(tmp_path):
    from fixtures.shards import write_shards

    big = np.array([2**24 + 1, -(2**40) - 3], np.int64)
    folder = write_shards(tmp_path / "ints", {"model.safetensors": {"ids": big}})
    np.testing.assert_array_equal(hubport.load_state_dict_numpy(folder, np.float64)["ids"], big.astype(np.float64))
    through_float32 = hubport._bf16_safe_load(folder / "model.safetensors", np.float64)["ids"]
    np.testing.assert_array_equal(through_float32, big.astype(np.float32).astype(np.float64))
    assert through_float32[0] == 2**24
