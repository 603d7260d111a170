"""The adapter server's records, device probes, precision choice and engine loading."""

import dataclasses
import inspect
import os
import subprocess
import sys
import textwrap
import types

import pytest

from quendrel_zorv import serve

HEAVY = ("torch", "transformers", "peft", "fastapi", "uvicorn", "bitsandbytes", "huggingface_hub", "safetensors")

# A meta-path finder that makes the named top-level packages unimportable.
BLOCKER = """
import sys
class _Block:
    def __init__(self, names): self.names = set(names)
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in self.names:
            raise ModuleNotFoundError("No module named " + repr(name), name=name)
sys.meta_path.insert(0, _Block({names!r}))
"""


def run_python(code, blocked=()):
    """Run code in a fresh interpreter with `blocked` packages unimportable."""
    src = textwrap.dedent(BLOCKER.format(names=list(blocked))) + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", src], capture_output=True, text=True, cwd="/", timeout=120)


@pytest.fixture(autouse=True, scope="module")
def one_torch_thread():
    """The tiny model runs fastest on one thread, above all on a busy machine."""
    torch = pytest.importorskip("torch")
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)


# ---------------------------------------------------------------- module frame


def test_import_needs_pydantic_and_nothing_heavier():
    out = run_python(
        f"""
        from quendrel_zorv import serve
        print([m for m in {HEAVY!r} if m in sys.modules])
        print([n for n in vars(serve) if not n.startswith("__")])
        """,
        blocked=HEAVY,
    )
    assert out.returncode == 0, out.stderr
    loaded, names = out.stdout.splitlines()
    assert loaded == "[]"
    assert names == str(
        ["time", "dataclass", "field", "List", "Optional", "BaseModel", "ChatMessage", "ChatRequest", "_human",
         "_vram_bytes", "ServeConfig", "_auto_precision", "_Engine", "build_app", "serve"]
    )


def test_import_without_pydantic_is_pydantics_import_error():
    out = run_python(
        """
        try:
            from quendrel_zorv import serve
        except ImportError as e:
            print(type(e).__name__, e.name)
        """,
        blocked=["pydantic"],
    )
    assert out.stdout.strip() == "ModuleNotFoundError pydantic", out.stderr


def test_module_values():
    import dataclasses as dc
    import time
    import typing

    import pydantic

    assert serve.time is time and serve.dataclass is dc.dataclass and serve.field is dc.field
    assert serve.List is typing.List and serve.Optional is typing.Optional and serve.BaseModel is pydantic.BaseModel
    assert "/v1/chat/completions" in serve.__doc__ and "quendrel-zorv[serve]" in serve.__doc__
    assert "quendrel-zorv[gpu]" in serve.__doc__
    assert serve.serve.__doc__ == "Load the engine, print the VRAM proof, and run the server."


# --------------------------------------------------------------------- records


def fields_of(cls):
    return [(f.name, f.type, f.default, f.default_factory) for f in dataclasses.fields(cls)]


M = dataclasses.MISSING


def test_serve_config_record():
    assert fields_of(serve.ServeConfig) == [
        ("base", "str", M, M),
        ("adapters", "dict[str, str]", M, M),
        ("precision", "str", "auto", M),
        ("cache_dir", "str | None", None, M),
        ("max_new_tokens", "int", 256, M),
    ]
    cfg = serve.ServeConfig("org/base", {"a": "x"})
    assert repr(cfg) == (
        "ServeConfig(base='org/base', adapters={'a': 'x'}, precision='auto', cache_dir=None, max_new_tokens=256)"
    )
    assert cfg == serve.ServeConfig(base="org/base", adapters={"a": "x"})
    assert cfg != serve.ServeConfig("org/base", {"a": "x"}, "fp16")
    cfg.precision = "fp16"  # mutable: the engine writes into the caller's object
    assert cfg.precision == "fp16"
    assert serve.ServeConfig.__module__ == "quendrel_zorv.serve"
    with pytest.raises(TypeError):
        serve.ServeConfig("org/base")
    with pytest.raises(TypeError):
        cfg < cfg


def test_engine_record_defaults_and_fresh_lists():
    assert fields_of(serve._Engine)[:3] == [("cfg", "ServeConfig", M, M), ("model", "object", None, M),
                                            ("tokenizer", "object", None, M)]
    assert [(f.name, f.type) for f in dataclasses.fields(serve._Engine)][3:] == [
        ("adapter_names", "list[str]"), ("base_vram", "int"), ("total_vram", "int"), ("device", "str")]
    cfg = serve.ServeConfig("b", {})
    one, two = serve._Engine(cfg), serve._Engine(cfg)
    assert one.cfg is cfg and one.model is None and one.tokenizer is None
    assert (one.base_vram, one.total_vram, one.device) == (0, 0, "cpu")
    one.adapter_names.append("a")
    assert two.adapter_names == [] and one == serve._Engine(cfg, adapter_names=["a"])
    with pytest.raises(TypeError):
        serve._Engine()


def test_request_models():
    import pydantic

    assert issubclass(serve.ChatRequest, pydantic.BaseModel) and issubclass(serve.ChatMessage, pydantic.BaseModel)
    assert serve.ChatMessage.__annotations__ == {"role": "str", "content": "str"}
    assert serve.ChatRequest.__annotations__ == {
        "model": "str", "messages": "List[ChatMessage]", "max_tokens": "Optional[int]", "temperature": "float",
        "stream": "Optional[bool]"}
    assert list(serve.ChatRequest.model_fields) == ["model", "messages", "max_tokens", "temperature", "stream"]
    req = serve.ChatRequest(model="a", messages=[{"role": "user", "content": "hi"}], n=2)
    assert (req.max_tokens, req.temperature, req.stream) == (None, 0.0, None)
    assert isinstance(req.messages[0], serve.ChatMessage) and not hasattr(req, "n")
    assert serve.ChatRequest.model_validate({"model": "a", "messages": [], "max_tokens": "7"}).max_tokens == 7


@pytest.mark.parametrize(
    "body",
    [
        {"messages": []},
        {"model": "a"},
        {"model": "a", "messages": [{"role": "user"}]},
        {"model": "a", "messages": [{"role": 3, "content": "x"}]},
        {"model": "a", "messages": [], "max_tokens": "many"},
        {"model": "a", "messages": [], "temperature": "warm"},
    ],
)
def test_request_model_refuses_invalid_bodies(body):
    import pydantic

    with pytest.raises(pydantic.ValidationError):
        serve.ChatRequest.model_validate(body)


# ------------------------------------------------------ signatures and arguments


ANNOTATIONS = [
    (serve._human, {"b": "float", "return": "str"}, "(b: 'float') -> 'str'"),
    (serve._vram_bytes, {"return": "int | None"}, "() -> 'int | None'"),
    (serve._auto_precision, {"return": "str"}, "() -> 'str'"),
    (serve._Engine.load, {}, "(self)"),
    (serve._Engine._resolve, {"source": "str"}, "(self, source: 'str')"),
    (serve._Engine._precision_kwargs, {"return": "dict"}, "(self) -> 'dict'"),
    (serve._Engine.servable, {"return": "list[str]"}, "(self) -> 'list[str]'"),
    (
        serve._Engine.generate,
        {"model_name": "str", "messages": "list[dict]", "max_new_tokens": "int | None", "temperature": "float",
         "return": "str"},
        "(self, model_name: 'str', messages: 'list[dict]', max_new_tokens: 'int | None', temperature: 'float')"
        " -> 'str'",
    ),
    (serve.build_app, {"engine": "_Engine"}, "(engine: '_Engine')"),
    (serve.serve, {"cfg": "ServeConfig", "host": "str", "port": "int"},
     "(cfg: 'ServeConfig', host: 'str', port: 'int')"),
]


@pytest.mark.parametrize("func, annotations, signature", ANNOTATIONS, ids=lambda v: getattr(v, "__qualname__", ""))
def test_declared_types_and_signatures(func, annotations, signature):
    assert func.__annotations__ == annotations
    assert str(inspect.signature(func)) == signature
    assert func.__module__ == "quendrel_zorv.serve" and func.__name__ == func.__qualname__.split(".")[-1]


def test_methods_bind_and_take_arguments_by_name():
    engine = serve._Engine(serve.ServeConfig("b", {}), adapter_names=["x"])
    assert str(inspect.signature(engine.servable)) == "() -> 'list[str]'"
    assert engine.servable() == serve._Engine.servable(self=engine) == ["x"]
    assert serve._human(b=2048) == "2.00 KB"
    with pytest.raises(TypeError):
        serve._human()
    with pytest.raises(TypeError):
        serve._human(1, 2)


@pytest.mark.parametrize(
    "call, fragment",
    [
        (lambda e: e.generate(b"a", [], None, 0.0), "'model_name' must be str, not bytes"),
        (lambda e: e.generate("a", ({"role": "u", "content": "c"},), None, 0.0), "'messages' must be list, not tuple"),
        (lambda e: e.generate("a", [], "5", 0.0), "'max_new_tokens'"),
        (lambda e: e.generate("a", [], None, "hot"), "must be real number, not str"),
        (lambda e: e.generate("a", [], None, 1j), "must be real number, not complex"),
        (lambda e: e._resolve(__import__("pathlib").Path(".")), "'source' must be str, not PosixPath"),
        (lambda e: serve.serve(e.cfg, b"127.0.0.1", 8000), "'host' must be str, not bytes"),
        (lambda e: serve.serve(e.cfg, "127.0.0.1", "8000"), "'port'"),
        (lambda e: serve._human("1"), "must be real number, not str"),
    ],
)
def test_argument_kinds_are_checked_first(monkeypatch, call, fragment):
    # Nothing heavy may be reached: a refused argument fails before any import.
    for name in ("torch", "fastapi", "uvicorn", "quendrel_zorv.hubport"):
        monkeypatch.setitem(sys.modules, name, None)
    with pytest.raises(TypeError, match=fragment.replace("(", r"\(")):
        call(serve._Engine(serve.ServeConfig("b", {})))


@pytest.mark.parametrize(
    "value, text",
    [
        (0, "0.00 B"),
        (1023, "1023.00 B"),
        (1024, "1.00 KB"),
        (1536, "1.50 KB"),
        (1024**2 - 1, "1024.00 KB"),
        (2**30, "1.00 GB"),
        (2**40, "1024.00 GB"),
        (-2048, "-2048.00 B"),
        (float("nan"), "nan GB"),
        (__import__("fractions").Fraction(3, 2), "1.50 B"),
        (True, "1.00 B"),
    ],
)
def test_human(value, text):
    assert serve._human(value) == text


# ---------------------------------------------------------------- device probes


@pytest.fixture
def torch_mod():
    return pytest.importorskip("torch")


def fake_cuda(monkeypatch, torch_mod, available=True, allocated=0):
    monkeypatch.setattr(torch_mod.cuda, "is_available", available if callable(available) else lambda: available)
    monkeypatch.setattr(torch_mod.cuda, "memory_allocated",
                        allocated if callable(allocated) else lambda *a: allocated)


def raises(error):
    def fail(*args, **kwargs):
        raise error

    return fail


def test_probes_without_torch(monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    assert serve._vram_bytes() is None
    assert serve._auto_precision() == "fp32"
    engine = serve._Engine(serve.ServeConfig("b", {}, "fp16"))
    with pytest.raises(ImportError):
        engine._precision_kwargs()


def test_probes_without_cuda(monkeypatch, torch_mod):
    fake_cuda(monkeypatch, torch_mod, available=False, allocated=raises(AssertionError("not called")))
    assert serve._vram_bytes() is None
    assert serve._auto_precision() == "fp32"


@pytest.mark.parametrize("allocated, expected", [(0, 0), (5.0, 5), (__import__("numpy").int64(7), 7)])
def test_vram_bytes_with_cuda_is_an_integer(monkeypatch, torch_mod, allocated, expected):
    calls = []
    fake_cuda(monkeypatch, torch_mod, allocated=lambda *a: calls.append(a) or allocated)
    value = serve._vram_bytes()
    assert value == expected and type(value) is int and calls == [()]


def test_probes_swallow_only_exceptions(monkeypatch, torch_mod):
    fake_cuda(monkeypatch, torch_mod, allocated=raises(RuntimeError("CUDA error")))
    assert serve._vram_bytes() is None
    fake_cuda(monkeypatch, torch_mod, available=raises(RuntimeError("driver")))
    assert serve._auto_precision() == "fp32"
    fake_cuda(monkeypatch, torch_mod, available=raises(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        serve._vram_bytes()
    with pytest.raises(KeyboardInterrupt):
        serve._auto_precision()


@pytest.fixture
def failing_bitsandbytes(tmp_path, monkeypatch):
    """A bitsandbytes that fails while it loads (as it does without a usable GPU library)."""
    (tmp_path / "bitsandbytes.py").write_text("raise RuntimeError('no CUDA library found')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "bitsandbytes", raising=False)


@pytest.mark.parametrize(
    "bnb, expected", [("present", "int8"), ("absent", "fp16"), ("failing", "fp16")])
def test_auto_precision_with_cuda(monkeypatch, torch_mod, request, bnb, expected):
    fake_cuda(monkeypatch, torch_mod)
    if bnb == "present":
        monkeypatch.setitem(sys.modules, "bitsandbytes", types.ModuleType("bitsandbytes"))
    elif bnb == "absent":
        monkeypatch.setitem(sys.modules, "bitsandbytes", None)
    else:
        request.getfixturevalue("failing_bitsandbytes")
    assert serve._auto_precision() == expected


class BnbRecorder:
    """Stands in for transformers.BitsAndBytesConfig and keeps its keywords."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs


@pytest.fixture
def bnb_recorder(monkeypatch):
    transformers = pytest.importorskip("transformers")
    monkeypatch.setattr(transformers, "BitsAndBytesConfig", BnbRecorder)
    return BnbRecorder


def precision_kwargs(precision):
    return serve._Engine(serve.ServeConfig("b", {}, precision))._precision_kwargs()


@pytest.mark.parametrize("precision, dtype", [("fp32", "float32"), ("Fp32", "float32"), ("fp16", "float16"),
                                              ("FP16", "float16")])
def test_precision_kwargs_float(torch_mod, precision, dtype):
    assert precision_kwargs(precision) == {"dtype": getattr(torch_mod, dtype)}


@pytest.mark.parametrize("precision", ["int8", "INT8"])
def test_precision_kwargs_int8(bnb_recorder, precision):
    kwargs = precision_kwargs(precision)
    assert list(kwargs) == ["quantization_config", "device_map"] and kwargs["device_map"] == "auto"
    assert list(kwargs["quantization_config"].kwargs.items()) == [("load_in_8bit", True)]


@pytest.mark.parametrize("precision", ["int4", "INT4"])
def test_precision_kwargs_int4(bnb_recorder, torch_mod, precision):
    kwargs = precision_kwargs(precision)
    assert list(kwargs) == ["quantization_config", "device_map"] and kwargs["device_map"] == "auto"
    assert list(kwargs["quantization_config"].kwargs.items()) == [
        ("load_in_4bit", True), ("bnb_4bit_compute_dtype", torch_mod.float16), ("bnb_4bit_quant_type", "nf4")]


def test_precision_kwargs_is_new_every_call(torch_mod):
    engine = serve._Engine(serve.ServeConfig("b", {}, "fp32"))
    first = engine._precision_kwargs()
    first["extra"] = 1
    assert engine._precision_kwargs() == {"dtype": torch_mod.float32}


@pytest.mark.parametrize("precision", ["auto", "BF16", "", "int2"])
def test_unknown_precision_keeps_its_case(torch_mod, precision):
    with pytest.raises(ValueError) as info:
        precision_kwargs(precision)
    assert str(info.value) == f"unknown precision '{precision}'"


@pytest.mark.parametrize("transformers", [None, types.ModuleType("transformers")], ids=["absent", "no-bnb-config"])
@pytest.mark.parametrize("precision", ["int8", "int4"])
def test_quantisation_without_support(monkeypatch, torch_mod, transformers, precision):
    monkeypatch.setitem(sys.modules, "transformers", transformers)
    with pytest.raises(RuntimeError) as info:
        precision_kwargs(precision)
    assert str(info.value) == "int8/int4 needs transformers + bitsandbytes"
    assert isinstance(info.value.__context__, ImportError) and info.value.__cause__ is None
    assert precision_kwargs("fp16") == {"dtype": torch_mod.float16}


# ----------------------------------------------------------------- engine load


def config(base, adapters=None, precision="auto", **kw):
    adapters = {name: str(src) for name, src in (adapters or {}).items()}
    return serve.ServeConfig(str(base), adapters, precision, **kw)


@pytest.fixture
def no_hub_download(monkeypatch):
    """Any snapshot download fails the test: local sources never reach the hub."""
    huggingface_hub = pytest.importorskip("huggingface_hub")
    monkeypatch.setattr(huggingface_hub, "snapshot_download", raises(AssertionError("hub contacted")))


def test_load_without_adapters_is_the_base_model(monkeypatch, tiny_model_dir, no_hub_download):
    monkeypatch.setitem(sys.modules, "peft", None)  # importing peft would fail the load
    cfg = config(tiny_model_dir)
    engine = serve._Engine(cfg)
    assert engine.load() is engine
    assert type(engine.model).__name__ == "LlamaForCausalLM" and not engine.model.training
    assert engine.tokenizer is not None and engine.tokenizer.eos_token == "</s>"
    assert (engine.adapter_names, engine.device, engine.base_vram, engine.total_vram) == ([], "cpu", 0, 0)
    assert cfg.precision == "fp32" and engine.cfg is cfg


def test_load_attaches_adapters_in_order_to_one_base(tiny_model_dir, lora_adapters, no_hub_download):
    peft = pytest.importorskip("peft")
    cfg = config(tiny_model_dir, {"beta": lora_adapters["beta"], "alpha": lora_adapters["alpha"]}, "AUTO")
    engine = serve._Engine(cfg).load()
    assert isinstance(engine.model, peft.PeftModel) and not engine.model.training
    assert engine.adapter_names == ["beta", "alpha"] and list(engine.model.peft_config) == ["beta", "alpha"]
    assert cfg.precision == "fp32"


@pytest.mark.parametrize("precision, stored, dtype", [("Auto", "fp32", "float32"), ("FP16", "FP16", "float16"),
                                                      ("fp32", "fp32", "float32")])
def test_load_precision_case(torch_mod, tiny_model_dir, precision, stored, dtype):
    cfg = config(tiny_model_dir, precision=precision)
    engine = serve._Engine(cfg).load()
    assert cfg.precision == stored and engine.model.dtype == getattr(torch_mod, dtype)


def test_load_unknown_precision_fails_after_the_tokenizer(tiny_model_dir):
    engine = serve._Engine(config(tiny_model_dir, precision="bf16"))
    with pytest.raises(ValueError, match="^unknown precision 'bf16'$"):
        engine.load()
    assert engine.tokenizer is not None and engine.model is None


def test_full_model_as_adapter(monkeypatch, tiny_model_dir, full_model_dir, lora_adapters):
    monkeypatch.chdir(full_model_dir.parent)
    src = os.path.join(".", full_model_dir.name)  # relative, as configured
    engine = serve._Engine(serve.ServeConfig(str(tiny_model_dir), {"a": str(lora_adapters["alpha"]), "full": src}))
    with pytest.raises(RuntimeError) as info:
        engine.load()
    assert str(info.value) == (
        f"'{src}' is not a LoRA adapter (no adapter_config.json). serve needs LoRA/PEFT adapters; full fine-tunes "
        "are not swappable deltas. Store those with `add-base` instead."
    )
    assert type(info.value.__context__) is ValueError and "adapter_config.json" in str(info.value.__context__)
    assert info.value.__cause__ is None and not info.value.__suppress_context__
    assert engine.adapter_names == ["a"] and engine.model is None


@pytest.mark.filterwarnings("ignore:Found missing adapter keys")  # peft matches adapter names as substrings
def test_third_adapter_failing_keeps_the_first_two_names(tiny_model_dir, lora_adapters, full_model_dir):
    adapters = {"a": lora_adapters["alpha"], "b": lora_adapters["beta"], "c": full_model_dir}
    engine = serve._Engine(config(tiny_model_dir, adapters))
    with pytest.raises(RuntimeError, match="is not a LoRA adapter"):
        engine.load()
    assert engine.adapter_names == ["a", "b"] and engine.model is None


def test_value_errors_without_the_config_name_pass_unchanged(tiny_model_dir, tmp_path):
    import json

    bad = tmp_path / "adapter"
    bad.mkdir()
    (bad / "adapter_config.json").write_text("{not json")
    engine = serve._Engine(config(tiny_model_dir, {"x": bad}))
    with pytest.raises(json.JSONDecodeError) as info:  # a ValueError whose text does not name the file
        engine.load()
    assert info.value.__context__ is None
    assert engine.adapter_names == [] and engine.model is None


@pytest.mark.filterwarnings("ignore:Found missing adapter keys")  # peft matches adapter names as substrings
def test_same_source_under_two_names(tiny_model_dir, lora_adapters):
    src = lora_adapters["alpha"]
    engine = serve._Engine(config(tiny_model_dir, {"x": src, "y": src})).load()
    assert engine.adapter_names == ["x", "y"] and list(engine.model.peft_config) == ["x", "y"]


def test_base_as_path_object_is_refused_before_loading(tiny_model_dir, monkeypatch):
    cfg = serve.ServeConfig(tiny_model_dir, {}, "Auto")
    engine = serve._Engine(cfg)
    with pytest.raises(TypeError, match="'source' must be str"):
        engine.load()
    assert cfg.precision == "fp32" and engine.tokenizer is None and engine.model is None


def test_load_needs_hubport_even_for_local_sources(monkeypatch, tiny_model_dir):
    monkeypatch.setitem(sys.modules, "quendrel_zorv.hubport", None)
    cfg = config(tiny_model_dir, precision="Auto")
    with pytest.raises(ImportError):
        serve._Engine(cfg).load()
    assert cfg.precision == "Auto"


@pytest.mark.parametrize("cache_dir, expected", [(None, None), ("", None), ("CACHE", "CACHE")])
def test_cache_dir_points_the_hub_cache(monkeypatch, tmp_path, tiny_model_dir, cache_dir, expected):
    monkeypatch.delenv("HF_HOME", raising=False)
    monkeypatch.delenv("HF_HUB_DISABLE_SYMLINKS_WARNING", raising=False)
    cache = cache_dir and str(tmp_path / cache_dir)
    serve._Engine(config(tiny_model_dir, cache_dir=cache)).load()
    assert os.environ.get("HF_HOME") == (expected and str(tmp_path / expected))


def test_cache_dir_of_another_kind_is_refused(tiny_model_dir, tmp_path):
    with pytest.raises(TypeError):
        serve._Engine(config(tiny_model_dir, cache_dir=tmp_path)).load()


def test_repository_sources_go_through_snapshot(monkeypatch, tiny_model_dir, lora_adapters):
    huggingface_hub = pytest.importorskip("huggingface_hub")
    folders = {"org/tiny": tiny_model_dir, "org/alpha": lora_adapters["alpha"]}
    calls = []

    def snapshot_download(repo_id, **kwargs):
        calls.append(repo_id)
        return str(folders[repo_id])

    monkeypatch.setattr(huggingface_hub, "snapshot_download", snapshot_download)
    engine = serve._Engine(serve.ServeConfig("org/tiny", {"a": "org/alpha"})).load()
    assert calls == ["org/tiny", "org/alpha"] and engine.adapter_names == ["a"]


def test_resolve_prefers_an_existing_local_path(monkeypatch, tmp_path, no_hub_download):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "org").mkdir()
    (tmp_path / "org" / "model").write_text("")
    engine = serve._Engine(serve.ServeConfig("b", {}))
    for source in ("org/model", "org", ""):
        path = engine._resolve(source)
        assert isinstance(path, __import__("pathlib").Path) and str(path) == (source or ".")


def test_load_never_trusts_remote_code(monkeypatch, tmp_path, tiny_model_dir):
    """A checkpoint that asks for its own modelling code still loads the library's class."""
    import json
    import shutil

    folder = tmp_path / "custom"
    shutil.copytree(tiny_model_dir, folder)
    marker = tmp_path / "ran"
    (folder / "evil.py").write_text(f"open({str(marker)!r}, 'w').close()\nfrom transformers import LlamaForCausalLM as M\n")
    config_file = folder / "config.json"
    data = json.loads(config_file.read_text())
    data["auto_map"] = {"AutoModelForCausalLM": "evil.M", "AutoConfig": "evil.M"}
    config_file.write_text(json.dumps(data))
    try:
        engine = serve._Engine(config(folder)).load()
    except Exception as e:  # refusing is as good as ignoring: the point is that nothing ran
        assert "trust_remote_code" in str(e)
    else:
        assert type(engine.model).__name__ == "LlamaForCausalLM"
    assert not marker.exists()


# ------------------------------------------------------------- GPU paths (fakes)


class FakeModel:
    """Stands in for a loaded base model; records what the engine does to it."""

    def __init__(self, path, kwargs, log):
        self.path, self.kwargs, self.log = path, kwargs, log

    def to(self, device):
        self.log.append(("to", device))
        return FakeModel(self.path, self.kwargs, self.log)

    def eval(self):
        self.log.append(("eval",))
        return self


@pytest.fixture
def fake_gpu(monkeypatch, torch_mod, bnb_recorder):
    """CUDA "available", an allocation counter that grows by 1000 per model load,
    and a model class that records its loads."""
    transformers = pytest.importorskip("transformers")
    state = {"allocated": 100, "log": []}
    fake_cuda(monkeypatch, torch_mod, allocated=lambda *a: state["allocated"])

    class AutoModel:
        @staticmethod
        def from_pretrained(path, **kwargs):
            state["allocated"] += 1000
            state["log"].append(("from_pretrained", path, kwargs))
            return FakeModel(path, kwargs, state["log"])

    monkeypatch.setattr(transformers, "AutoModelForCausalLM", AutoModel)
    monkeypatch.setitem(sys.modules, "bitsandbytes", types.ModuleType("bitsandbytes"))
    return state


@pytest.mark.parametrize("precision, moved", [("fp16", True), ("FP32", True), ("int8", False), ("int4", False),
                                              ("auto", False)])
def test_gpu_load(fake_gpu, tiny_model_dir, precision, moved):
    cfg = config(tiny_model_dir, precision=precision)
    engine = serve._Engine(cfg).load()
    assert engine.device == "cuda" and engine.base_vram == 1000 and engine.total_vram == 1100
    load = fake_gpu["log"][0]
    assert load[:2] == ("from_pretrained", str(tiny_model_dir))
    if moved:
        assert list(load[2]) == ["dtype"] and fake_gpu["log"][1:] == [("to", "cuda"), ("eval",)]
    else:
        assert cfg.precision == precision.replace("auto", "int8")
        assert list(load[2]) == ["quantization_config", "device_map"] and fake_gpu["log"][1:] == [("eval",)]
        assert isinstance(load[2]["quantization_config"], BnbRecorder)
    assert engine.model.path == str(tiny_model_dir)


def test_gpu_load_with_adapters_counts_the_adapters_in_total_vram(fake_gpu, monkeypatch, tiny_model_dir):
    peft = pytest.importorskip("peft")
    calls = []

    class Wrapper:
        def load_adapter(self, path, adapter_name):
            calls.append(("load_adapter", path, adapter_name))
            fake_gpu["allocated"] += 10

        def eval(self):
            calls.append(("eval",))

    class FakePeftModel:
        @staticmethod
        def from_pretrained(model, path, adapter_name):
            calls.append(("from_pretrained", model.log[-2], path, adapter_name))
            fake_gpu["allocated"] += 10
            return Wrapper()

    monkeypatch.setattr(peft, "PeftModel", FakePeftModel)
    cfg = config(tiny_model_dir, {"a": tiny_model_dir, "b": tiny_model_dir}, "fp16")
    engine = serve._Engine(cfg).load()
    src = str(tiny_model_dir)
    assert calls == [("from_pretrained", ("to", "cuda"), src, "a"), ("load_adapter", src, "b"), ("eval",)]
    assert (engine.base_vram, engine.total_vram, engine.adapter_names) == (1000, 1120, ["a", "b"])
