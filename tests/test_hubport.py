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


def test_import_without_numpy_is_numpys_import_error():
    out = run_python(
        """
        import sys
        sys.modules["numpy"] = None
        try:
            from quendrel_zorv import hubport
        except ImportError as e:
            print(isinstance(e, ImportError), "numpy" in str(e))
        """
    )
    assert out.split() == ["True", "True"]


def test_binding_order_and_module_values():
    public = [n for n in vars(hubport) if not n.startswith("__")]
    functions = [n for n in public if callable(getattr(hubport, n)) and n not in ("Path",)]
    assert functions == ORDER
    assert hubport.np is np and hubport.os is os and hubport.Path is pathlib.Path


ORDER = [
    "ensure_cache",
    "snapshot",
    "_shard_files",
    "model_disk_bytes",
    "load_state_dict_numpy",
    "_bf16_safe_load",
    "load_state_dict_numpy_safe",
    "_load_wikitext_ids",
    "perplexity_from_state_dict",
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


def test_fallback_without_torch_fails_before_its_reader(monkeypatch, bf16_checkpoint_dir):
    monkeypatch.setitem(sys.modules, "torch", None)
    monkeypatch.delitem(sys.modules, "safetensors.torch", raising=False)
    with pytest.raises(ImportError, match="torch"):
        hubport._bf16_safe_load(bf16_checkpoint_dir / "model.safetensors", np.float32)
    assert "safetensors.torch" not in sys.modules


def test_float64_integers_exact_on_numpy_backend_through_float32_in_fallback(tmp_path):
    from fixtures.shards import write_shards

    big = np.array([2**24 + 1, -(2**40) - 3], np.int64)
    folder = write_shards(tmp_path / "ints", {"model.safetensors": {"ids": big}})
    np.testing.assert_array_equal(hubport.load_state_dict_numpy(folder, np.float64)["ids"], big.astype(np.float64))
    through_float32 = hubport._bf16_safe_load(folder / "model.safetensors", np.float64)["ids"]
    np.testing.assert_array_equal(through_float32, big.astype(np.float32).astype(np.float64))
    assert through_float32[0] == 2**24


# ------------------------------------------------------------------ perplexity


@pytest.fixture
def wikitext(monkeypatch):
    """datasets.load_dataset replaced by local rows; yields the recorded calls."""
    pytest.importorskip("datasets")
    from fixtures.wikitext import patch_load_dataset, wikitext_rows

    return patch_load_dataset(monkeypatch, wikitext_rows())


class CharTokenizer:
    """One id per character, so the ids show the exact text the tokenizer got."""

    def __init__(self, texts):
        self.texts = texts

    def __call__(self, text, return_tensors):
        import torch

        self.texts.append((text, return_tensors))
        return {"input_ids": torch.tensor([[ord(c) for c in text]], dtype=torch.long)}


@pytest.fixture
def char_tokenizer(monkeypatch):
    transformers = pytest.importorskip("transformers")
    texts, dirs = [], []

    class Auto:
        @staticmethod
        def from_pretrained(model_dir):
            dirs.append(model_dir)
            return CharTokenizer(texts)

    monkeypatch.setattr(transformers, "AutoTokenizer", Auto)
    return texts, dirs


@pytest.mark.parametrize(
    "max_tokens, keep",
    [(0, None), (10**6, None), (5, 5), (5.9, 5), (-3, -3), (-(10**6), 0), (np.int16(4), 4)],
)
def test_wikitext_ids_join_and_cut(monkeypatch, char_tokenizer, tmp_path, max_tokens, keep):
    from fixtures.wikitext import WIKITEXT_ARGS, patch_load_dataset

    rows = ["", "  first row\n", " \n", "\t", "second", "", "  third  "]
    calls = patch_load_dataset(monkeypatch, rows)
    ids = hubport._load_wikitext_ids(tmp_path, max_tokens)
    texts, dirs = char_tokenizer
    joined = "  first row\n\n\nsecond\n\n  third  "
    assert texts == [(joined, "pt")] and dirs == [str(tmp_path)] and type(dirs[0]) is str
    assert calls == [WIKITEXT_ARGS]
    assert "".join(map(chr, ids.tolist())) == joined[:keep]


def test_wikitext_ids_argument_kinds(char_tokenizer, monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "datasets", None)
    with pytest.raises(TypeError, match="max_tokens"):
        hubport._load_wikitext_ids(tmp_path, "5")
    with pytest.raises(TypeError):
        hubport._load_wikitext_ids(tmp_path)
    assert char_tokenizer[1] == []
    with pytest.raises(ImportError):
        hubport._load_wikitext_ids(tmp_path, 5)


class RecordingModel:
    """Stands in for the causal LM: records each window and returns a fixed loss per call."""

    def __init__(self):
        self.windows, self.loaded, self.events = [], [], []

    def eval(self):
        self.events.append("eval")

    def load_state_dict(self, tensors, strict):
        self.loaded.append((tensors, strict))
        return [], []

    def __call__(self, inp, labels):
        import torch

        assert not torch.is_grad_enabled()
        self.windows.append((inp[0, 0].item() if inp.numel() else None, inp.shape[1], labels.clone()))
        return type("Out", (), {"loss": torch.tensor(0.5 + len(self.windows) / 10)})()


@pytest.fixture
def recording_model(monkeypatch):
    transformers = pytest.importorskip("transformers")
    import torch

    model, loads = RecordingModel(), []

    class Auto:
        @staticmethod
        def from_pretrained(path, **kwargs):
            loads.append((path, kwargs))
            return model

    monkeypatch.setattr(transformers, "AutoModelForCausalLM", Auto)
    model.loads = loads

    def use_ids(length):
        monkeypatch.setattr(hubport, "_load_wikitext_ids", lambda d, m: torch.arange(length))

    model.use_ids = use_ids
    return model


def counted(labels):
    return int((labels != -100).sum())


@pytest.mark.parametrize(
    "length, kwargs, windows",
    [
        (2000, {}, [(0, 1024, 1024), (512, 1024, 512), (1024, 976, 464)]),
        (300, {}, [(0, 300, 300)]),
        (4096, {}, [(b, 1024, 1024 if b == 0 else 512) for b in range(0, 3073, 512)]),
        (1000, {"window": 100, "stride": 300}, [(b, 100, 100) for b in (0, 300, 600, 900)]),
        (10, {"window": 4, "stride": 4.7}, [(0, 4, 4), (4, 4, 4), (8, 2, 2)]),
        (10, {"window": 3, "stride": 1}, [(0, 3, 3)] + [(b, 3, 1) for b in range(1, 8)]),
    ],
)
def test_window_arithmetic(recording_model, tmp_path, length, kwargs, windows):
    recording_model.use_ids(length)
    result = hubport.perplexity_from_state_dict(tmp_path, None, **kwargs)
    got = [(b, size, counted(labels)) for b, size, labels in recording_model.windows]
    assert got == windows
    assert sum(n for *_, n in windows) == sum(counted(l) for *_, l in recording_model.windows)
    for _, _, labels in recording_model.windows:  # the scored positions are the last ones
        n = counted(labels)
        assert (labels[0, labels.shape[1] - n:] != -100).all()
    losses = [0.5 + (i + 1) / 10 for i in range(len(windows))]
    nll = sum(float(np.float32(loss)) * n for loss, (*_, n) in zip(losses, windows))
    assert result == pytest.approx(float(np.exp(nll / sum(n for *_, n in windows))), rel=1e-12)
    assert type(result) is float


@pytest.mark.parametrize("length, kwargs", [(0, {}), (50, {"stride": -1})])
def test_no_window_gives_exactly_one(recording_model, tmp_path, length, kwargs):
    recording_model.use_ids(length)
    assert hubport.perplexity_from_state_dict(tmp_path, None, **kwargs) == 1.0
    assert recording_model.windows == [] and recording_model.events == ["eval"]


def test_zero_stride_is_ranges_error_after_the_loads(recording_model, tmp_path):
    import torch

    recording_model.use_ids(10)
    with pytest.raises(ValueError, match="range"):
        hubport.perplexity_from_state_dict(tmp_path, None, stride=0)
    assert recording_model.events == ["eval"] and torch.is_grad_enabled()


def test_model_loading_call_and_defaults(recording_model, monkeypatch, tmp_path):
    import torch

    seen = []
    monkeypatch.setattr(hubport, "_load_wikitext_ids", lambda d, m: seen.append((d, m)) or torch.arange(0))
    hubport.perplexity_from_state_dict(tmp_path, None)
    hubport.perplexity_from_state_dict(tmp_path, state_dict=None, max_tokens=7.5)
    assert recording_model.loads == [(str(tmp_path), {"dtype": torch.float32})] * 2
    assert seen == [(tmp_path, 4096), (tmp_path, 7)] and type(seen[1][1]) is int
    assert recording_model.loaded == []


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (({"w": np.zeros(1)}.items(),), {}),
        ((type("D", (dict,), {})(),), {}),
        (([],), {}),
        ((None,), {"window": "8"}),
        ((None,), {"stride": 1j}),
        ((None, 4096), {}),
        ((), {}),
        ((None,), {"max_token": 3}),
    ],
)
def test_perplexity_argument_errors_before_any_load(recording_model, tmp_path, args, kwargs):
    with pytest.raises(TypeError):
        hubport.perplexity_from_state_dict(tmp_path, *args, **kwargs)
    assert recording_model.loads == []


def test_state_dict_wrapped_without_copies(recording_model, tmp_path):
    import torch

    recording_model.use_ids(0)
    sd = {"b": np.arange(3, dtype=np.float64), "a": np.ones((2, 2), np.float32), "c": [1.0, 2.0]}
    hubport.perplexity_from_state_dict(tmp_path, sd)
    (tensors, strict), = recording_model.loaded
    assert strict is False and list(tensors) == ["b", "a", "c"]
    assert tensors["b"].dtype == torch.float64 and tensors["a"].shape == (2, 2)
    sd["a"][0, 0] = 7.0
    assert tensors["a"][0, 0].item() == 7.0  # shares the array's memory


# The real model path: the tiny checkpoint, its tokenizer, local wikitext rows.

def test_baseline_equals_its_own_weights_and_noise_scores_worse(tiny_model_dir, wikitext, rng):
    from fixtures.wikitext import WIKITEXT_ARGS

    kwargs = {"max_tokens": 200, "window": 64, "stride": 32}
    baseline = hubport.perplexity_from_state_dict(tiny_model_dir, None, **kwargs)
    sd = hubport.load_state_dict_numpy(tiny_model_dir)
    assert not any("lm_head" in name for name in sd)  # tied: missing lm_head is accepted
    assert hubport.perplexity_from_state_dict(tiny_model_dir, sd, **kwargs) == baseline
    assert 1.0 < baseline < float("inf")
    # The untrained model's layers scramble its input anyway; the tied embedding
    # (also the output projection) is the matrix whose noise it cannot hide.
    name = "model.embed_tokens.weight"
    noisy = {**sd, name: rng.standard_normal(sd[name].shape).astype(np.float32)}
    assert hubport.perplexity_from_state_dict(tiny_model_dir, noisy, **kwargs) > 10 * baseline
    assert wikitext == [WIKITEXT_ARGS] * 3


def test_real_ids_are_the_tokenized_corpus(tiny_model_dir, wikitext):
    from transformers import AutoTokenizer

    from fixtures.wikitext import wikitext_rows

    ids = hubport._load_wikitext_ids(tiny_model_dir, 0)
    text = "\n\n".join(r for r in wikitext_rows() if r.strip())
    expected = AutoTokenizer.from_pretrained(str(tiny_model_dir))(text, return_tensors="pt")["input_ids"][0]
    assert ids.ndim == 1 and ids.tolist() == expected.tolist() and len(ids) > 300


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda sd: sd.update(extra=np.zeros(2, np.float32)), "state_dict mismatch missing=[] unexpected=['extra']"),
        (lambda sd: sd.pop("model.norm.weight"), "state_dict mismatch missing=['model.norm.weight'] unexpected=[]"),
    ],
)
def test_state_dict_mismatch_before_the_corpus(tiny_model_dir, wikitext, change, message):
    sd = hubport.load_state_dict_numpy(tiny_model_dir)
    change(sd)
    with pytest.raises(RuntimeError) as info:
        hubport.perplexity_from_state_dict(tiny_model_dir, sd)
    assert str(info.value) == message
    assert wikitext == []
