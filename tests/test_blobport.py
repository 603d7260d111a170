import json
import os
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import numpy as np
import pytest

from fixtures.model_installs import (
    REGISTRY,
    add_blob,
    add_lmstudio_file,
    add_manifest,
    install_ollama_model,
    layer,
    quantized,
    sample_tensors,
    write_gguf,
)
from quendrel_zorv import blobport
from quendrel_zorv.store import ModelVault

INSTALL_HINT = "pip install 'quendrel-zorv[ollama]'"


def run_python(code, env, cwd):
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=cwd, capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    return out.stdout


# ---------------------------------------------------------------- module frame


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, "{home}/.ollama/models"),
        ("/srv/ollama", "/srv/ollama"),
        ("", "."),
        ("~/models", "~/models"),
        ("rel/models", "rel/models"),
    ],
)
def test_ollama_home_is_fixed_at_load(tmp_path, value, expected):
    env = {k: v for k, v in os.environ.items() if k != "OLLAMA_MODELS"}
    env["HOME"] = str(tmp_path)
    if value is not None:
        env["OLLAMA_MODELS"] = value
    code = """
        import os, sys
        from quendrel_zorv import blobport
        print(blobport.OLLAMA_HOME, blobport._OLLAMA_DEFAULT, sep="\\n")
        os.environ["OLLAMA_MODELS"] = "/elsewhere"
        print(blobport.OLLAMA_HOME)
        heavy = [m for m in ("gguf", "torch", "transformers") if m in sys.modules]
        print(heavy, type(blobport.OLLAMA_HOME).__name__)
    """
    lines = run_python(code, env, tmp_path).splitlines()
    want = expected.format(home=tmp_path)
    assert lines == [want, f"{tmp_path}/.ollama/models", want, "[] PosixPath"]


def test_load_fails_with_the_original_error_when_numpy_is_missing(tmp_path):
    code = """
        import sys
        sys.modules["numpy"] = None
        try:
            import quendrel_zorv.blobport
        except ImportError as e:
            print(type(e).__name__, e)
    """
    out = run_python(code, dict(os.environ), tmp_path)
    assert out == "ModuleNotFoundError import of numpy halted; None in sys.modules\n"


def test_module_binds_its_names_and_texts():
    for name, value in [("json", json), ("os", os), ("Path", Path), ("np", np)]:
        assert getattr(blobport, name) is value
    assert "Ollama or LM Studio" in blobport.__doc__ and INSTALL_HINT in blobport.__doc__
    assert "raw uint8 bytes" in blobport.__doc__
    assert blobport.list_ollama_models.__doc__ == "Return [{name, size_bytes}] for each model installed by Ollama."
    assert blobport.find_ollama_blob.__doc__.startswith("Resolve an Ollama model name to its GGUF blob path on disk.")
    doc = blobport.load_gguf_tensors.__doc__
    assert doc.startswith("Read a GGUF file and return {tensor_name: numpy_array}.") and INSTALL_HINT in doc


class Text(str):
    pass


@pytest.mark.parametrize("func, param", [("find_ollama_blob", "model_name"), ("find_lmstudio_model", "name")])
@pytest.mark.parametrize("value, kind", [(None, "NoneType"), (b"m1", "bytes"), (Text("m1"), "Text"), (Path("m1"), "PosixPath")])
def test_text_parameters_are_exactly_str(monkeypatch, func, param, value, kind):
    monkeypatch.setattr(blobport, "OLLAMA_HOME", object())  # any file access would fail differently
    monkeypatch.setattr(blobport, "_lmstudio_home", None)
    with pytest.raises(TypeError, match=rf"^{func}\(\) argument '{param}' must be str, not {kind}$"):
        getattr(blobport, func)(value)


@pytest.mark.parametrize(
    "call",
    [
        lambda: blobport.list_ollama_models(1),
        lambda: blobport._lmstudio_home(x=1),
        lambda: blobport.list_lmstudio_models(None),
        lambda: blobport.find_ollama_blob(),
        lambda: blobport.find_ollama_blob("a", "b"),
        lambda: blobport.find_lmstudio_model(model="a"),
        lambda: blobport.load_gguf_tensors(),
        lambda: blobport.load_gguf_tensors("a", "b"),
    ],
)
def test_wrong_argument_counts_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


# ---------------------------------------------------------------- Ollama listing


@pytest.fixture
def ollama(tmp_path, monkeypatch):
    home = tmp_path / "ollama"
    monkeypatch.setattr(blobport, "OLLAMA_HOME", home)
    return home


def test_listing_names_and_sizes(ollama):
    two = [layer("sha256:aa", 10), layer("sha256:bb", 32)]
    add_manifest(ollama, [REGISTRY, "library", "m1", "latest"], {"layers": two})
    add_manifest(ollama, [REGISTRY, "ns", "m1", "q4"], {"layers": [layer("sha256:cc", 7)]})
    add_manifest(ollama, ["a", "b"], {"layers": [{"digest": "sha256:dd"}]})  # no size: adds 0
    add_manifest(ollama, ["x", "y", "z", "nolayers"], {"schemaVersion": 2})
    add_manifest(ollama, ["x", "y", "z", "other"], {"something": [1, 2]})
    add_manifest(ollama, ["x", "y", "z", "floats"], {"layers": [{"size": 1.5}, {"size": 2}]})
    add_manifest(ollama, ["toplevel"], {"layers": []})  # directly in manifests
    for bad in ["not json {", "[1, 2]", json.dumps({"layers": [{"size": "12"}]}), json.dumps({"layers": [3]})]:
        add_manifest(ollama, ["x", "bad", str(len(bad))], bad)
    (ollama / "manifests" / "x" / "bad" / "undecodable").write_bytes(b"\xff\xfe\x00")

    listed = blobport.list_ollama_models()
    assert sorted(listed, key=lambda d: d["name"]) == [
        {"name": "a:b", "size_bytes": 0},
        {"name": "m1:latest", "size_bytes": 42},
        {"name": "m1:q4", "size_bytes": 7},
        {"name": "z:floats", "size_bytes": 3.5},
        {"name": "z:nolayers", "size_bytes": 0},
        {"name": "z:other", "size_bytes": 0},
    ]
    assert all(list(d) == ["name", "size_bytes"] for d in listed)
    assert type(next(d for d in listed if d["name"] == "m1:latest")["size_bytes"]) is int


def test_listing_follows_walk_order_and_reads_no_blob(ollama):
    for tag in ["t1", "t2", "t3"]:
        add_manifest(ollama, [REGISTRY, "library", "m", tag], {"layers": [layer("sha256:00", 1)]})
    walk = [p.name for p in (ollama / "manifests").rglob("*") if p.is_file()]
    assert [d["name"] for d in blobport.list_ollama_models()] == [f"m:{t}" for t in walk]
    assert not (ollama / "blobs").exists()


def test_listing_without_manifests_is_empty(ollama):
    assert blobport.list_ollama_models() == []
    ollama.mkdir()
    assert blobport.list_ollama_models() == []


def test_empty_ollama_home_names_the_working_directory_at_each_call(tmp_path, monkeypatch):
    monkeypatch.setattr(blobport, "OLLAMA_HOME", Path(""))
    for i, folder in enumerate(["one", "two"]):
        install_ollama_model(tmp_path / folder, f"m{i}", "latest", b"GGUF")
        monkeypatch.chdir(tmp_path / folder)
        assert [d["name"] for d in blobport.list_ollama_models()] == [f"m{i}:latest"]
        assert blobport.find_ollama_blob(f"m{i}").resolve().parent == (tmp_path / folder / "blobs")


# ---------------------------------------------------------------- Ollama lookup


@pytest.mark.parametrize(
    "name, parts",
    [
        ("m1", [REGISTRY, "library", "m1", "latest"]),
        ("m1:latest", [REGISTRY, "library", "m1", "latest"]),
        ("m1:7b", [REGISTRY, "library", "m1", "7b"]),
        ("m1:a:b", [REGISTRY, "library", "m1", "a:b"]),
        ("ns/m1:7b", [REGISTRY, "ns", "m1", "7b"]),
        ("m1:7b", ["other.host", "ns", "m1", "7b"]),
        ("hf.co/org/m1:q4", ["hf.co", "org", "m1", "q4"]),
        ("m?:7*", [REGISTRY, "ns", "m1", "7b"]),
    ],
)
def test_lookup_by_name_tag_and_namespace(ollama, name, parts):
    blob = b"GGUF" + name.encode()
    install_ollama_model(ollama, parts[2], parts[3], blob, namespace=parts[1], registry=parts[0])
    found = blobport.find_ollama_blob(name)
    assert isinstance(found, Path) and found.parent == ollama / "blobs"
    assert found.read_bytes() == blob


def test_lookup_prefers_the_direct_path_then_the_first_match_of_the_walk(ollama):
    install_ollama_model(ollama, "m1", "7b", b"from ns1", namespace="ns1")
    install_ollama_model(ollama, "m1", "7b", b"from ns2", namespace="ns2")
    walk = list((ollama / "manifests").rglob("m1/7b"))
    first = json.loads(walk[0].read_text())["layers"][1]["digest"]
    assert blobport.find_ollama_blob("m1:7b").name == first.replace(":", "-")
    install_ollama_model(ollama, "m1", "7b", b"direct")
    assert blobport.find_ollama_blob("m1:7b").read_bytes() == b"direct"


@pytest.mark.parametrize("name, shown", [("m1", "m1:latest"), ("ns/m1:7b", "ns/m1:7b")])
def test_lookup_of_a_missing_model(ollama, name, shown):
    manifests = ollama / "manifests"
    message = (
        f"Ollama model '{shown}' not found in {manifests}.\n"
        f"Run `ollama pull {shown}` first, or set OLLAMA_MODELS to your Ollama models directory."
    )
    with pytest.raises(FileNotFoundError) as err:
        blobport.find_ollama_blob(name)
    assert str(err.value) == message
    install_ollama_model(ollama, "m2", "latest", b"x")
    with pytest.raises(FileNotFoundError, match="^Ollama model '"):
        blobport.find_ollama_blob(name)


def manifest_with(ollama, layers, tag="latest"):
    add_manifest(ollama, [REGISTRY, "library", "m", tag], {"layers": layers})


def test_first_pass_takes_the_first_model_layer_whose_file_exists(ollama):
    later = add_blob(ollama, b"later model")
    big = add_blob(ollama, b"a much larger non-model layer" * 10)
    manifest_with(
        ollama,
        [layer("sha256:" + "0" * 64, 1), layer(big, 290, "application/vnd.ollama.image.license"), layer(later, 11)],
    )
    assert blobport.find_ollama_blob("m").name == later.replace(":", "-")


def test_second_pass_takes_the_largest_existing_file_earliest_on_ties(ollama):
    small, large_a = add_blob(ollama, b"s"), add_blob(ollama, b"L" * 50)
    large_b = add_blob(ollama, b"M" * 50)
    other = "application/vnd.ollama.image.params"
    manifest_with(
        ollama,
        [layer("sha256:" + "1" * 64, 99), layer(small, 1, other), layer(large_a, 0, other), layer(large_b, 0, other)],
    )
    assert blobport.find_ollama_blob("m").name == large_a.replace(":", "-")


@pytest.mark.parametrize("layers", [[], [layer("sha256:" + "2" * 64, 5)], None])
def test_no_existing_blob(ollama, layers):
    add_manifest(ollama, [REGISTRY, "library", "m", "latest"], {} if layers is None else {"layers": layers})
    with pytest.raises(FileNotFoundError) as err:
        blobport.find_ollama_blob("m")
    assert str(err.value) == f"No GGUF blob found for 'm:latest' in {ollama / 'blobs'}"


@pytest.mark.parametrize(
    "manifest, error, listed",
    [
        ("not json", json.JSONDecodeError, False),
        ("[1, 2]", AttributeError, False),
        (json.dumps({"layers": ["x"]}), AttributeError, False),
        (json.dumps({"layers": [{"mediaType": "model", "size": 1}]}), KeyError, True),
        (json.dumps({"layers": [{"mediaType": "other", "size": 1}]}), KeyError, True),
    ],
)
def test_damaged_manifests_raise_in_the_lookup_and_the_listing_goes_on(ollama, manifest, error, listed):
    add_manifest(ollama, [REGISTRY, "library", "m", "latest"], manifest)
    install_ollama_model(ollama, "fine", "latest", b"x")
    with pytest.raises(error):
        blobport.find_ollama_blob("m")
    names = sorted(d["name"] for d in blobport.list_ollama_models())
    assert names == (["fine:latest", "m:latest"] if listed else ["fine:latest"])


def test_manifest_that_is_a_directory_raises(ollama):
    (ollama / "manifests" / REGISTRY / "library" / "m" / "dir").mkdir(parents=True)
    with pytest.raises(IsADirectoryError):
        blobport.find_ollama_blob("m:dir")


@pytest.mark.parametrize(
    "name",
    ["m1:", ":7b", ":", "../m1:7b", "m1:..", "m1:.", "./m1:7b", "a//m1:7b", "/abs/m1:7b", "m1/:7b",
     "m1:7b/", "m1:a/../b", "m1\0:7b", "m1:7\0b", ".."],
)
def test_names_that_are_no_safe_path_are_refused_before_reading(monkeypatch, name):
    monkeypatch.setattr(blobport, "OLLAMA_HOME", object())  # reading anything would be a TypeError
    with pytest.raises(ValueError, match="^Invalid Ollama model name "):
        blobport.find_ollama_blob(name)


@pytest.mark.parametrize(
    "digest",
    ["{outside}", "sha256:/../../../outside", "SHA256:" + "a" * 8, "sha256:xyz", "sha256:ab:cd", "sha256-" + "a" * 8,
     ":abcd", "sha256:", "sha-256:abcd", 12, None],
)
def test_digests_that_are_no_digest_are_skipped(ollama, digest):
    outside = ollama.parent / "outside"
    outside.write_bytes(b"secret" * 100)
    (ollama / "blobs" / "sha256-").mkdir(parents=True)
    if digest == "{outside}":
        digest = str(outside)  # an absolute name would replace the blobs folder in the join
    for name in ["SHA256-aaaaaaaa", "sha256-xyz", "sha256-ab-cd", "sha256-aaaaaaaa", "-abcd", "sha-256-abcd"]:
        (ollama / "blobs" / name).write_bytes(b"not a digest" * 100)
    manifest_with(ollama, [layer(digest, 600)])
    with pytest.raises(FileNotFoundError, match="^No GGUF blob found"):
        blobport.find_ollama_blob("m")
    good = add_blob(ollama, b"ok")
    manifest_with(ollama, [layer(digest, 600), layer(good, 2, "other")])
    assert blobport.find_ollama_blob("m").read_bytes() == b"ok"


def test_accepted_digests(ollama):
    for digest in ["sha256:ABCdef0123", "blake3:0"]:
        (ollama / "blobs").mkdir(parents=True, exist_ok=True)
        (ollama / "blobs" / digest.replace(":", "-")).write_bytes(digest.encode())
        manifest_with(ollama, [layer(digest, 1)])
        assert blobport.find_ollama_blob("m").read_bytes() == digest.encode()


def test_blob_linked_out_of_the_blobs_folder_is_skipped(ollama):
    outside = ollama.parent / "outside.gguf"
    outside.write_bytes(b"elsewhere" * 100)
    inside = add_blob(ollama, b"inside")
    linked_out, linked_in = "sha256:" + "a" * 64, "sha256:" + "b" * 64
    (ollama / "blobs" / linked_out.replace(":", "-")).symlink_to(outside)
    (ollama / "blobs" / linked_in.replace(":", "-")).symlink_to(ollama / "blobs" / inside.replace(":", "-"))
    manifest_with(ollama, [layer(linked_out, 900)])
    with pytest.raises(FileNotFoundError, match="^No GGUF blob found"):
        blobport.find_ollama_blob("m")
    manifest_with(ollama, [layer(linked_out, 900), layer(linked_in, 6)])
    assert blobport.find_ollama_blob("m").read_bytes() == b"inside"


def test_blobs_folder_that_is_itself_a_link(tmp_path, monkeypatch):
    real = tmp_path / "real"
    install_ollama_model(real, "m", "latest", b"weights")
    home = tmp_path / "home"
    home.mkdir()
    (home / "manifests").symlink_to(real / "manifests")
    (home / "blobs").symlink_to(real / "blobs")
    monkeypatch.setattr(blobport, "OLLAMA_HOME", home)
    found = blobport.find_ollama_blob("m")
    assert found.parent == home / "blobs" and found.read_bytes() == b"weights"


# ---------------------------------------------------------------- LM Studio


def fake_os(name="posix", sysname="Linux", environ=None):
    return types.SimpleNamespace(
        name=name, uname=lambda: types.SimpleNamespace(sysname=sysname), environ=dict(environ or {})
    )


@pytest.mark.parametrize(
    "env, name, sysname, expected",
    [
        ({"LMSTUDIO_MODELS": "/srv/lms"}, "nt", "Darwin", "/srv/lms"),
        ({"LMSTUDIO_MODELS": "~/lms"}, "posix", "Linux", "~/lms"),
        ({"LMSTUDIO_MODELS": ""}, "posix", "Linux", "{home}/.cache/lm-studio/models"),
        ({}, "nt", "Darwin", "{home}/.cache/lm-studio/models"),
        ({}, "posix", "Darwin", "{home}/.lmstudio/models"),
        ({}, "posix", "Linux", "{home}/.cache/lm-studio/models"),
    ],
)
def test_lmstudio_home(tmp_path, monkeypatch, env, name, sysname, expected):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setattr(blobport, "os", fake_os(name, sysname, env))
    home = blobport._lmstudio_home()
    assert isinstance(home, Path) and str(home) == expected.format(home=tmp_path)


def test_lmstudio_home_reads_the_environment_at_every_call(tmp_path, monkeypatch):
    monkeypatch.setenv("LMSTUDIO_MODELS", str(tmp_path / "a"))
    assert blobport._lmstudio_home() == tmp_path / "a"
    monkeypatch.setenv("LMSTUDIO_MODELS", str(tmp_path / "b"))
    assert blobport._lmstudio_home() == tmp_path / "b"


@pytest.fixture
def lms(tmp_path, monkeypatch):
    home = tmp_path / "models"
    monkeypatch.setenv("LMSTUDIO_MODELS", str(home))
    return home


def test_lmstudio_listing(lms):
    add_lmstudio_file(lms, "org/model-A/model-a.Q4_K_M.gguf", b"12345")
    add_lmstudio_file(lms, "org/model-B/model-b.gguf", b"1")
    add_lmstudio_file(lms, "org/model-B/README.md")
    (lms / "odd.gguf").mkdir()
    walk = list(lms.rglob("*.gguf"))
    listed = blobport.list_lmstudio_models()
    assert listed == [
        {"name": str(p.relative_to(lms)), "path": str(p), "size_bytes": p.stat().st_size} for p in walk
    ]
    assert {d["name"]: d["size_bytes"] for d in listed if d["name"] != "odd.gguf"} == {
        "org/model-A/model-a.Q4_K_M.gguf": 5,
        "org/model-B/model-b.gguf": 1,
    }


def test_lmstudio_listing_of_a_missing_folder_and_a_dangling_link(lms):
    assert blobport.list_lmstudio_models() == []
    add_lmstudio_file(lms, "a/fine.gguf")
    (lms / "a" / "dangling.gguf").symlink_to(lms / "gone")
    with pytest.raises(FileNotFoundError):
        blobport.list_lmstudio_models()


def test_find_without_the_models_folder(lms):
    with pytest.raises(FileNotFoundError) as err:
        blobport.find_lmstudio_model("x")
    assert str(err.value) == f"LM Studio models directory not found: {lms}\nSet LMSTUDIO_MODELS to your LM Studio models path."


@pytest.mark.parametrize(
    "name, expected",
    [
        ("org/model-A/model-a.Q4_K_M.gguf", "org/model-A/model-a.Q4_K_M.gguf"),
        ("org/model-A/notes.txt", "org/model-A/notes.txt"),
        ("org", "org"),
        ("", ""),
        ("MODEL-A", "org/model-A/model-a.Q4_K_M.gguf"),
        ("b.gg", "org/model-B/model-b.gguf"),
    ],
)
def test_find_an_existing_path_or_the_one_match(lms, name, expected):
    add_lmstudio_file(lms, "org/model-A/model-a.Q4_K_M.gguf")
    add_lmstudio_file(lms, "org/model-A/notes.txt")
    add_lmstudio_file(lms, "org/model-B/model-b.gguf")
    found = blobport.find_lmstudio_model(name=name)
    assert isinstance(found, Path) and found == lms / expected


def test_find_an_absolute_path_replaces_the_folder(lms, tmp_path):
    lms.mkdir()
    other = add_lmstudio_file(tmp_path, "elsewhere.gguf")
    assert blobport.find_lmstudio_model(str(other)) == other


def test_find_with_no_match(lms):
    add_lmstudio_file(lms, "org/m/a.gguf")
    with pytest.raises(FileNotFoundError) as err:
        blobport.find_lmstudio_model("Zeta")
    assert str(err.value) == (
        f"No GGUF matching 'Zeta' in {lms}.\nRun `quendrel-zorv list-lmstudio` to see available models."
    )


@pytest.mark.parametrize("name", ["Model", "models"])  # "models" matches the folder's own path
def test_find_with_several_matches(lms, name):
    for rel in ["org/model-1/a.gguf", "org/model-2/b.gguf", "Model-3.gguf"]:
        add_lmstudio_file(lms, rel)
    walk = [str(p.relative_to(lms)) for p in lms.rglob("*.gguf")]
    with pytest.raises(ValueError) as err:
        blobport.find_lmstudio_model(name)
    assert str(err.value) == f"Multiple matches for '{name}':\n  " + "\n  ".join(walk) + "\nBe more specific."


# ---------------------------------------------------------------- GGUF tensors


@pytest.fixture(scope="module")
def gguf_file(tmp_path_factory):
    pytest.importorskip("gguf")
    tensors = sample_tensors()
    return write_gguf(tmp_path_factory.mktemp("gguf") / "model.gguf", tensors), tensors


@pytest.fixture
def recording_reader(monkeypatch):
    gguf = pytest.importorskip("gguf")
    made = []

    class Recording(gguf.GGUFReader):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append((self, args, kwargs))

    monkeypatch.setattr(gguf, "GGUFReader", Recording)
    return made


def address(arr):
    return arr.__array_interface__["data"][0]


def test_tensors_are_the_readers_own_read_only_views(gguf_file, recording_reader):
    path, written = gguf_file
    out = blobport.load_gguf_tensors(gguf_path=path)
    [(reader, args, kwargs)] = recording_reader
    assert args == (str(path),) and kwargs == {"mode": "r"}
    assert list(out) == [t.name for t in reader.tensors] == list(written)
    for t in reader.tensors:
        arr = out[t.name]
        if t.data.dtype.kind == "f":
            assert arr is t.data
        else:
            assert arr.dtype == np.uint8 and arr.nbytes == t.data.nbytes
            assert address(arr) == address(t.data) and np.shares_memory(arr, t.data)
        assert not arr.flags.writeable


def test_tensor_kinds_and_bytes(gguf_file):
    path, written = gguf_file
    out = blobport.load_gguf_tensors(str(path))
    emb, norm = out["tok_embd.weight"], out["norm.weight"]
    assert (emb.dtype, emb.shape) == (np.float16, (8, 64)) and np.array_equal(emb, written["tok_embd.weight"])
    assert (norm.dtype, norm.shape) == (np.float32, (64,)) and np.array_equal(norm, written["norm.weight"])
    pos = out["positions"]
    assert (pos.dtype, pos.shape) == (np.uint8, (32,)) and pos.tobytes() == written["positions"].tobytes()
    assert out["signs"].tolist() == [255, 0, 1, 127, 128]
    q, _ = written["blk.0.ffn.weight"]
    ffn = out["blk.0.ffn.weight"]
    assert (ffn.dtype, ffn.shape) == (np.uint8, q.shape) and ffn.tobytes() == q.tobytes()


def test_file_without_tensors(tmp_path):
    pytest.importorskip("gguf")
    assert blobport.load_gguf_tensors(write_gguf(tmp_path / "empty.gguf", {})) == {}


@pytest.mark.parametrize("content, error", [(None, FileNotFoundError), (b"not a gguf file at all", ValueError)])
def test_unreadable_files_raise_the_readers_error(tmp_path, content, error):
    pytest.importorskip("gguf")
    path = tmp_path / "x.gguf"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(error):
        blobport.load_gguf_tensors(path)


def fake_gguf(records):
    reader = lambda path, mode: types.SimpleNamespace(tensors=records)  # noqa: E731
    return types.SimpleNamespace(GGUFReader=reader)


def test_fake_reader_records(monkeypatch):
    u8 = np.arange(6, dtype=np.uint8).reshape(2, 3)
    u16 = np.array([[1, 2]], dtype=np.uint16)
    first, last = np.zeros(2, np.float64), np.ones(3, np.float64)
    records = [types.SimpleNamespace(name=n, data=d) for n, d in
               [("dup", first), ("u8", u8), ("u16", u16), ("dup", last)]]
    monkeypatch.setitem(sys.modules, "gguf", fake_gguf(records))
    out = blobport.load_gguf_tensors(123)
    assert list(out) == ["dup", "u8", "u16"] and out["dup"] is last
    assert out["u8"].shape == (2, 3) and address(out["u8"]) == address(u8) and out["u8"].tolist() == u8.tolist()
    assert out["u16"].shape == (1, 4) and out["u16"].tobytes() == u16.tobytes()


@pytest.mark.parametrize("module, context", [(None, "import of gguf halted"), (types.SimpleNamespace(), "cannot import name 'GGUFReader' from 'gguf'")])
@pytest.mark.parametrize("inside_handler", [False, True])
def test_missing_gguf_gives_the_install_hint(monkeypatch, module, context, inside_handler):
    monkeypatch.setitem(sys.modules, "gguf", module)

    def call():
        blobport.load_gguf_tensors("/no/such/file.gguf")

    with pytest.raises(ImportError) as err:
        if inside_handler:
            try:
                raise KeyError("caller's own")
            except KeyError:
                call()
        else:
            call()
    assert str(err.value) == "gguf package required. Install with:\n  " + INSTALL_HINT
    assert err.value.__cause__ is None and not err.value.__suppress_context__
    assert isinstance(err.value.__context__, ImportError) and context in str(err.value.__context__)


def test_other_import_failures_propagate(monkeypatch):
    class Broken:
        def __getattr__(self, name):
            raise RuntimeError("broken gguf")

    monkeypatch.setitem(sys.modules, "gguf", Broken())
    with pytest.raises(RuntimeError, match="broken gguf"):
        blobport.load_gguf_tensors("x")


# ---------------------------------------------------------------- into the vault


def test_ollama_gguf_round_trip_through_the_vault(tmp_path, monkeypatch):
    pytest.importorskip("gguf")
    rng = np.random.default_rng(3)
    shared = quantized(rng.standard_normal((64, 256)).astype(np.float32), "Q4_0")
    files = {}
    for i in range(2):
        tensors = {"blk.0.attn_q.weight": shared, "output_norm.weight": rng.standard_normal(256).astype(np.float32)}
        files[f"tune{i}"] = write_gguf(tmp_path / f"tune{i}.gguf", tensors).read_bytes()
    home = tmp_path / "ollama"
    monkeypatch.setattr(blobport, "OLLAMA_HOME", home)
    for name, blob in files.items():
        install_ollama_model(home, name, "latest", blob)

    vault = ModelVault(tmp_path / "vault", block_size=4096)
    loaded = {}
    for name in files:
        loaded[name] = blobport.load_gguf_tensors(blobport.find_ollama_blob(name))
        vault.add_model(name, loaded[name])
    for name, sd in loaded.items():
        back = vault.load_model(name)
        assert list(back) == list(sd)
        for key, arr in sd.items():
            assert (back[key].dtype, back[key].shape) == (arr.dtype, arr.shape)
            assert back[key].tobytes() == arr.tobytes()
    manifests = [json.loads((tmp_path / "vault" / "manifests" / f"{n}.json").read_text()) for n in files]
    blocks = [{t["name"]: t["blocks"] for t in m["tensors"]} for m in manifests]
    assert blocks[0]["blk.0.attn_q.weight"] == blocks[1]["blk.0.attn_q.weight"]
    assert blocks[0]["output_norm.weight"] != blocks[1]["output_norm.weight"]
    stats = vault.stats()
    assert stats["physical_bytes"] < stats["logical_bytes"]
