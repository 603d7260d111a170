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
