"""The adapter server's generation, HTTP endpoints and start-up."""

import builtins
import contextlib
import importlib.util
import inspect
import math
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import urllib.request
import json

import pytest

from quendrel_zorv import serve

torch = pytest.importorskip("torch")
pytest.importorskip("transformers")
pytest.importorskip("peft")
fastapi_testclient = pytest.importorskip("fastapi.testclient")

MESSAGES = [{"role": "user", "content": "the cat sat on the mat"}]
BUDGET = 6


@pytest.fixture(autouse=True, scope="module")
def one_torch_thread():
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)


def direct_answer(base_dir, adapter_dir, messages=MESSAGES, budget=BUDGET):
    """Greedy answer of the base model (with one adapter, or none) built by peft and
    transformers directly, without the engine."""
    from peft import PeftModel
    from transformers import AutoModelForCausalLM, AutoTokenizer

    tok = AutoTokenizer.from_pretrained(str(base_dir))
    model = AutoModelForCausalLM.from_pretrained(str(base_dir))
    if adapter_dir is not None:
        model = PeftModel.from_pretrained(model, str(adapter_dir))
    model.eval()
    prompt = tok.apply_chat_template(messages, tokenize=False, add_generation_prompt=True)
    enc = tok(prompt, return_tensors="pt")
    with torch.no_grad():
        out = model.generate(**enc, max_new_tokens=budget, do_sample=False, pad_token_id=tok.eos_token_id)
    return tok.decode(out[0][enc["input_ids"].shape[1]:], skip_special_tokens=True)


@pytest.fixture(scope="module")
def expected(tiny_model_dir, lora_adapters):
    answers = {name: direct_answer(tiny_model_dir, path) for name, path in lora_adapters.items()}
    answers["base"] = direct_answer(tiny_model_dir, None)
    assert len(set(answers.values())) == 3, answers  # the fixtures must tell the three apart
    return answers


@pytest.fixture(scope="module")
def engine(tiny_model_dir, lora_adapters):
    """The tiny model with adapters alpha and beta, loaded in that order."""
    adapters = {name: str(path) for name, path in lora_adapters.items()}
    return serve._Engine(serve.ServeConfig(str(tiny_model_dir), adapters, max_new_tokens=BUDGET)).load()


@pytest.fixture(scope="module")
def bare_engine(tiny_model_dir):
    return serve._Engine(serve.ServeConfig(str(tiny_model_dir), {}, max_new_tokens=BUDGET)).load()


# ------------------------------------------------------------------ generation


def test_each_adapter_answers_as_peft_alone(engine, expected):
    for name in ("alpha", "beta", "alpha"):
        assert engine.generate(name, MESSAGES, None, 0.0) == expected[name]
        assert engine.model.active_adapter == name


def test_base_runs_without_adapters_and_keeps_the_active_one(engine, expected):
    engine.generate("beta", MESSAGES, None, 0.0)
    assert engine.generate("base", MESSAGES, None, 0.0) == expected["base"]
    assert engine.model.active_adapter == "beta"
    # A name that is neither an adapter nor "base" uses whichever adapter is active.
    assert engine.generate("gamma", MESSAGES, None, 0.0) == expected["beta"]


def test_engine_without_adapters(bare_engine, expected):
    assert bare_engine.servable() == ["base"]
    assert bare_engine.generate("base", MESSAGES, None, 0.0) == expected["base"]
    assert bare_engine.generate("anything", MESSAGES, 0, 0.0) == expected["base"]


def test_servable_is_a_fresh_copy(engine):
    names = engine.servable()
    assert names == ["alpha", "beta"]
    names.append("x")
    assert engine.servable() == ["alpha", "beta"] and engine.adapter_names == ["alpha", "beta"]


class FakeContext:
    def __init__(self, log, name):
        self.log, self.name = log, name

    def __enter__(self):
        self.log.append(("enter", self.name))

    def __exit__(self, *exc):
        self.log.append(("exit", self.name, exc[0]))
        return False


class RecordingModel:
    """A model that records activation, disabling and generation; generate appends
    the given tokens (then eos) to the prompt."""

    def __init__(self, new_tokens=(10, 11), fail=None):
        self.log, self.new_tokens, self.fail = [], list(new_tokens), fail

    def set_adapter(self, name):
        self.log.append(("set_adapter", name))

    def disable_adapter(self):
        return FakeContext(self.log, "disable_adapter")

    def generate(self, **kwargs):
        self.log.append(("generate", {k: v for k, v in kwargs.items() if k not in ("input_ids", "attention_mask")},
                         torch.is_grad_enabled()))
        if self.fail:
            raise self.fail
        ids = kwargs["input_ids"]
        return torch.cat([ids, torch.tensor([self.new_tokens + [2]])], dim=1)


def fake_engine(tokenizer, adapters=(), budget=256, model=None):
    return serve._Engine(serve.ServeConfig("b", {}, max_new_tokens=budget), model=model or RecordingModel(),
                         tokenizer=tokenizer, adapter_names=list(adapters))


NAN = float("nan")


@pytest.mark.parametrize(
    "max_new_tokens, temperature, sent",
    [
        (None, 0.0, (256, False, 1e-5)),
        (0, 0.0, (256, False, 1e-5)),
        (32, 0.7, (32, True, 0.7)),
        (32.9, -1.0, (32, False, 1e-5)),
        (True, 1e-6, (1, True, 1e-5)),
        (None, NAN, (256, False, NAN)),
    ],
)
def test_generation_settings(bare_engine, max_new_tokens, temperature, sent):
    e = fake_engine(bare_engine.tokenizer)
    e.generate("base", MESSAGES, max_new_tokens, temperature)
    [(what, kwargs, grad)] = e.model.log
    assert what == "generate" and not grad
    assert list(kwargs) == ["max_new_tokens", "do_sample", "temperature", "pad_token_id"]
    got = (kwargs["max_new_tokens"], kwargs["do_sample"], kwargs["temperature"])
    assert got[:2] == sent[:2] and type(got[0]) is int
    assert (math.isnan(got[2]) and math.isnan(sent[2])) or got[2] == sent[2]
    assert kwargs["pad_token_id"] == bare_engine.tokenizer.eos_token_id


def test_answer_is_only_the_new_tokens_without_specials(bare_engine):
    tok = bare_engine.tokenizer
    ids = tok.convert_tokens_to_ids(["hello", "world"])
    e = fake_engine(tok, model=RecordingModel(ids))
    assert e.generate("base", MESSAGES, None, 0.0) == "hello world"


@pytest.mark.parametrize(
    "adapters, name, log",
    [
        ((), "base", ["generate"]),
        ((), "other", ["generate"]),
        (("a", "b"), "b", [("set_adapter", "b"), "generate"]),
        (("a", "b"), "base", [("enter", "disable_adapter"), "generate", ("exit", "disable_adapter", None)]),
        (("a", "base"), "base",
         [("set_adapter", "base"), ("enter", "disable_adapter"), "generate", ("exit", "disable_adapter", None)]),
        (("a", "b"), "c", ["generate"]),
    ],
)
def test_activation_by_case(bare_engine, adapters, name, log):
    e = fake_engine(bare_engine.tokenizer, adapters)
    e.generate(name, MESSAGES, None, 0.0)
    assert [entry[0] if entry[0] == "generate" else entry for entry in e.model.log] == log


def test_failing_generation_leaves_both_contexts(bare_engine):
    error = RuntimeError("out of memory")
    e = fake_engine(bare_engine.tokenizer, ("a",), model=RecordingModel(fail=error))
    with pytest.raises(RuntimeError) as info:
        e.generate("base", MESSAGES, None, 0.0)
    assert info.value is error
    assert e.model.log[-1] == ("exit", "disable_adapter", RuntimeError) and torch.is_grad_enabled()


def test_decoded_result_must_be_text(bare_engine):
    class Tok:
        eos_token_id = 2

        def __init__(self, real):
            self.real = real

        def apply_chat_template(self, *a, **k):
            return self.real.apply_chat_template(*a, **k)

        def __call__(self, *a, **k):
            return self.real(*a, **k)

        def decode(self, *a, **k):
            return [1, 2]

    with pytest.raises(TypeError):
        fake_engine(Tok(bare_engine.tokenizer)).generate("base", MESSAGES, None, 0.0)


def test_generate_without_torch_activates_nothing(monkeypatch, bare_engine):
    e = fake_engine(bare_engine.tokenizer, ("a",))
    monkeypatch.setitem(sys.modules, "torch", None)
    with pytest.raises(ImportError):
        e.generate("a", MESSAGES, None, 0.0)
    assert e.model.log == []


# Child-process probes of the generation lock: the first call blocks inside it.
PROBE_HEAD = """
import sys, threading, time
sys.path.insert(0, {tests!r})
import torch
from quendrel_zorv import serve
from fixtures.tiny_model import build_tokenizer

entered, release = threading.Event(), threading.Event()
"""

LOCK_PROBE = PROBE_HEAD + """order = []

class Model:
    def set_adapter(self, name):
        order.append(("set", name))
    def generate(self, **kw):
        order.append(("gen", len(order)))
        if not entered.is_set():
            entered.set()
            release.wait(30)
        return torch.cat([kw["input_ids"], torch.tensor([[2]])], dim=1)

e = serve._Engine(serve.ServeConfig("b", {{}}), model=Model(), tokenizer=build_tokenizer(), adapter_names=["a", "b"])
msgs = [{{"role": "user", "content": "hi"}}]
first = threading.Thread(target=e.generate, args=("a", msgs, 1, 0.0))
first.start()
entered.wait(30)
second = threading.Thread(target=e.generate, args=("b", msgs, 1, 0.0))
second.start()
# The second call waits for the lock; the interpreter stays free meanwhile.
deadline = time.monotonic() + 0.5
spins = 0
while time.monotonic() < deadline:
    spins += 1
print(spins > 1000, order == [("set", "a"), ("gen", 1)])
release.set()
first.join(30)
second.join(30)
print(order == [("set", "a"), ("gen", 1), ("set", "b"), ("gen", 3)])
"""


def test_waiting_for_the_generation_lock_leaves_the_interpreter_free():
    """Run in a child: a lock taken while holding the GIL would hang it, not pytest."""
    code = LOCK_PROBE.format(tests=os.path.dirname(__file__))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd="/")
    assert out.stdout.split() == ["True", "True", "True"], out.stderr


QUEUE_PROBE = PROBE_HEAD + """active = []

class Model:
    def set_adapter(self, name):
        active.append(name)
    def generate(self, **kw):
        if not entered.is_set():
            entered.set()
            release.wait(30)
        if active[-1] == "b":
            raise ValueError("b failed")
        return torch.cat([kw["input_ids"], torch.full((1, 1), 6 + len(active))], dim=1)

e = serve._Engine(serve.ServeConfig("b", {{}}), model=Model(), tokenizer=build_tokenizer(), adapter_names=["a", "b", "c"])
msgs = [{{"role": "user", "content": "hi"}}]
results = {{}}
def ask(name):
    try:
        results[name] = e.generate(name, msgs, 1, 0.0)
    except ValueError as err:
        results[name] = repr(err)
threads = [threading.Thread(target=ask, args=(name,)) for name in "abc"]
threads[0].start()
entered.wait(30)
for t in threads[1:]:
    t.start()
time.sleep(0.5)  # both queue behind the first
release.set()
for t in threads:
    t.join(30)
print(results["b"])
print(sorted(active) == ["a", "b", "c"], results["a"] != results["c"], "failed" not in results["a"] + results["c"])
"""


def test_queued_requests_get_their_own_results_and_errors():
    """Requests queued behind a running one each get their own answer or error back."""
    code = QUEUE_PROBE.format(tests=os.path.dirname(__file__))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd="/")
    assert out.stdout.splitlines() == ["ValueError('b failed')", "True True True"], out.stderr


# ----------------------------------------------------------------- HTTP endpoints


@pytest.fixture(scope="module")
def client(engine):
    return fastapi_testclient.TestClient(serve.build_app(engine))


def chat_body(model, **extra):
    return {"model": model, "messages": MESSAGES, **extra}


def test_app_routes_are_plain_handlers(engine):
    app = serve.build_app(engine)
    assert app.title == "quendrel-zorv serve"
    routes = [(sorted(r.methods), r.path, r.endpoint) for r in app.routes if r.path in ("/healthz", "/v1/models",
                                                                                        "/v1/chat/completions")]
    assert [(m, p, e.__name__) for m, p, e in routes] == [
        (["GET"], "/healthz", "healthz"), (["GET"], "/v1/models", "models"),
        (["POST"], "/v1/chat/completions", "chat")]
    for _, _, endpoint in routes:
        assert not inspect.iscoroutinefunction(endpoint) and not inspect.iscoroutinefunction(endpoint.__call__)
    chat_sig = inspect.signature(routes[2][2])
    assert chat_sig.parameters["req"].annotation is serve.ChatRequest
    assert chat_sig.return_annotation is inspect.Signature.empty


def test_health_and_models_without_adapters(bare_engine):
    client = fastapi_testclient.TestClient(serve.build_app(bare_engine))
    health = client.get("/healthz")
    assert health.status_code == 200
    assert list(health.json().items()) == [("status", "ok"), ("vram_allocated", None), ("device", "cpu"),
                                           ("servable", ["base"])]
    assert client.get("/v1/models").json() == {
        "object": "list", "data": [{"id": "base", "object": "model", "owned_by": "quendrel-zorv"}]}
    missing = client.post("/v1/chat/completions", json=chat_body("alpha"))
    assert missing.status_code == 404 and missing.json()["detail"] == "model 'alpha' not served. available: ['base']"


def test_models_list_adapters_in_load_order(client):
    body = client.get("/v1/models").json()
    assert list(body) == ["object", "data"] and [list(d) for d in body["data"]] == [["id", "object", "owned_by"]] * 2
    assert [d["id"] for d in body["data"]] == ["alpha", "beta"]


def test_base_is_not_served_beside_adapters(client, engine, monkeypatch):
    calls = []
    monkeypatch.setattr(engine, "generate", lambda *a: calls.append(a))
    resp = client.post("/v1/chat/completions", json=chat_body("base"))
    assert resp.status_code == 404
    assert resp.json()["detail"] == "model 'base' not served. available: ['alpha', 'beta']" and calls == []
    assert client.post("/v1/chat/completions", json=chat_body("ALPHA")).status_code == 404


def test_chat_answers_with_the_named_adapter(client, expected):
    for name in ("beta", "alpha"):
        resp = client.post("/v1/chat/completions", json=chat_body(name, stream=False))
        assert resp.status_code == 200
        body = resp.json()
        assert list(body) == ["id", "object", "created", "model", "choices"]
        assert body["object"] == "chat.completion" and body["model"] == name
        assert body["id"] == f"chatcmpl-{body['created']}" and isinstance(body["created"], int)
        [choice] = body["choices"]
        assert list(choice) == ["index", "finish_reason", "message"] and choice["index"] == 0
        assert choice["finish_reason"] == "stop"
        assert choice["message"] == {"role": "assistant", "content": expected[name]}
        assert list(choice["message"]) == ["role", "content"]


def test_chat_passes_the_request_on_and_stamps_after_generating(client, engine, monkeypatch):
    calls, clock = [], []
    monkeypatch.setattr(engine, "generate", lambda *a: calls.append(a) or clock.append("gen") or "answer")
    monkeypatch.setattr(serve, "time", type("T", (), {"time": staticmethod(lambda: clock.append("now") or 1700000000.9)}))
    bodies = [client.post("/v1/chat/completions", json=chat_body("alpha", max_tokens=mt)).json() for mt in (None, 0)]
    assert calls == [("alpha", MESSAGES, None, 0.0), ("alpha", MESSAGES, 0, 0.0)]
    assert clock == ["gen", "now"] * 2
    assert bodies[0]["id"] == bodies[1]["id"] == "chatcmpl-1700000000" and bodies[0]["created"] == 1700000000


def test_chat_budget_falls_back_to_the_configured_one(bare_engine):
    e = fake_engine(bare_engine.tokenizer, budget=17)
    client = fastapi_testclient.TestClient(serve.build_app(e))
    for max_tokens in (None, 0, 3):
        assert client.post("/v1/chat/completions", json=chat_body("base", max_tokens=max_tokens)).status_code == 200
    assert [entry[1]["max_new_tokens"] for entry in e.model.log] == [17, 17, 3]


def test_invalid_chat_body_never_reaches_the_engine(client, engine, monkeypatch):
    calls = []
    monkeypatch.setattr(engine, "generate", lambda *a: calls.append(a))
    assert client.post("/v1/chat/completions", json={"model": "alpha"}).status_code == 422
    assert client.post("/v1/chat/completions", json=chat_body("alpha", temperature="hot")).status_code == 422
    assert calls == []


def test_concurrent_requests_each_get_their_adapter(client, expected):
    results = [None] * 16

    def ask(i):
        name = ("alpha", "beta")[i % 2]
        resp = client.post("/v1/chat/completions", json=chat_body(name))
        results[i] = (name, resp.status_code, resp.json()["choices"][0]["message"]["content"])

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert [r[1:] for r in results] == [(200, expected[r[0]]) for r in results]


def test_build_app_without_fastapi(monkeypatch, engine):
    monkeypatch.setitem(sys.modules, "fastapi", None)
    with pytest.raises(ImportError):
        serve.build_app(engine)


# ------------------------------------------------------------------- start-up


RULE = "=" * 60


@pytest.fixture
def uvicorn_run(monkeypatch):
    uvicorn = pytest.importorskip("uvicorn")
    calls = []
    monkeypatch.setattr(uvicorn, "run", lambda *a, **k: calls.append((a, k)) or "ignored")
    return calls


@pytest.fixture
def prints(monkeypatch):
    calls = []
    monkeypatch.setattr(builtins, "print", lambda *a, **k: calls.append((a, k)))
    return calls


def test_startup_block_without_adapters(monkeypatch, tiny_model_dir, uvicorn_run, prints):
    import uvicorn

    printed_before_run = []
    record = uvicorn.run
    monkeypatch.setattr(uvicorn, "run", lambda *a, **k: printed_before_run.append(len(prints)) or record(*a, **k))
    cfg = serve.ServeConfig(str(tiny_model_dir), {})
    assert serve.serve(cfg, "127.0.0.1", 8000.0) is None
    assert printed_before_run == [2]
    block = "\n".join([
        "\n" + RULE,
        "quendrel-zorv serve - VRAM proof",
        "  device          : cpu",
        "  precision       : fp32",
        "  base (resident) : 0.00 B",
        "  adapters loaded : 0  []",
        "  total VRAM      : 0.00 B",
        RULE,
        "\nServing on http://127.0.0.1:8000",
        "  GET  /v1/models",
        "  POST /v1/chat/completions   (model = one of ['base'])",
    ])
    assert prints == [((f"Loading base '{tiny_model_dir}' (auto) ...",), {}), ((block,), {"flush": True})]
    [(args, kwargs)] = uvicorn_run
    assert len(args) == 1 and type(args[0]).__name__ == "FastAPI"
    assert kwargs == {"host": "127.0.0.1", "port": 8000, "log_level": "info"} and type(kwargs["port"]) is int


def test_startup_block_with_adapters_on_cpu(tiny_model_dir, lora_adapters, uvicorn_run, prints):
    cfg = serve.ServeConfig(str(tiny_model_dir), {k: str(v) for k, v in lora_adapters.items()}, "FP32")
    serve.serve(cfg, "localhost", 9)
    assert prints[0][0] == (f"Loading base '{tiny_model_dir}' (FP32) ...",)
    lines = prints[1][0][0].split("\n")
    assert lines[4:11] == [
        "  precision       : FP32",
        "  base (resident) : 0.00 B",
        "  adapters loaded : 2  ['alpha', 'beta']",
        "  total VRAM      : 0.00 B",
        "  naive (N full models) : ~0.00 B",
        RULE,
        "",
    ]
    assert lines[-1] == "  POST /v1/chat/completions   (model = one of ['alpha', 'beta'])"


@pytest.mark.parametrize("total, saving", [(1500, ["  ZORV saving           : 1.33x less VRAM"]), (0, [])])
def test_startup_block_with_cuda_figures(monkeypatch, uvicorn_run, prints, total, saving):
    class Loaded(serve._Engine):
        def load(self):
            self.cfg.precision = "fp16"
            self.device, self.base_vram, self.total_vram = "cuda", 1000, total
            self.adapter_names.extend(["a", "it's"])
            return self

    monkeypatch.setattr(serve, "_Engine", Loaded)
    monkeypatch.setattr(serve, "build_app", lambda engine: ("app", engine))
    serve.serve(serve.ServeConfig("org/m", {}), "0.0.0.0", 80)
    lines = prints[1][0][0].split("\n")
    assert lines[3:9 + len(saving)] == [
        "  device          : cuda",
        "  precision       : fp16",
        "  base (resident) : 1000.00 B",
        "  adapters loaded : 2  ['a', \"it's\"]",
        f"  total VRAM      : {serve._human(total)}",
        "  naive (N full models) : ~1.95 KB",
    ] + saving
    assert uvicorn_run[0][0][0][0] == "app" and isinstance(uvicorn_run[0][0][0][1], Loaded)


@pytest.mark.parametrize("missing, looked_up", [("uvicorn", ["uvicorn"]), ("fastapi", ["uvicorn", "fastapi"]),
                                                ("both", ["uvicorn"])])
def test_startup_needs_uvicorn_and_fastapi(monkeypatch, prints, missing, looked_up):
    real = importlib.util.find_spec
    calls = []

    def find_spec(name, *args):
        calls.append(name)
        return None if missing in (name, "both") else real(name, *args)

    monkeypatch.setattr(importlib.util, "find_spec", find_spec)
    monkeypatch.setattr(serve, "_Engine", lambda cfg: pytest.fail("engine built"))
    with pytest.raises(RuntimeError) as info:
        serve.serve(serve.ServeConfig("b", {}), "127.0.0.1", 8000)
    assert str(info.value) == "serve needs fastapi + uvicorn: pip install 'quendrel-zorv[serve]'"
    assert info.value.__cause__ is None and calls == looked_up and prints == []


def test_startup_load_error_prints_only_the_loading_line(monkeypatch, uvicorn_run, prints):
    serve_cfg = serve.ServeConfig("b", {}, "BF16")
    monkeypatch.setitem(sys.modules, "quendrel_zorv.hubport", None)
    with pytest.raises(ImportError):
        serve.serve(serve_cfg, "127.0.0.1", 8000)
    assert prints == [(("Loading base 'b' (BF16) ...",), {})] and uvicorn_run == []


# ------------------------------------------------------------- loopback server


SERVER = """
import sys
import torch
from quendrel_zorv import serve
torch.set_num_threads(1)
cfg = serve.ServeConfig({base!r}, {adapters!r}, max_new_tokens={budget})
serve.serve(cfg, "127.0.0.1", {port})
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_healthy(url, proc, seconds=90):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            pytest.fail(f"server exited with {proc.returncode}")
        with contextlib.suppress(OSError):
            with urllib.request.urlopen(url + "/healthz", timeout=2) as resp:
                return json.loads(resp.read())
        time.sleep(0.2)
    pytest.fail("server did not answer /healthz in time")


def test_loopback_server_with_openai_client(tiny_model_dir, lora_adapters, expected, monkeypatch):
    openai = pytest.importorskip("openai")
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    port = free_port()
    code = SERVER.format(base=str(tiny_model_dir), adapters={k: str(v) for k, v in lora_adapters.items()},
                         budget=BUDGET, port=port)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env={**os.environ, "OMP_NUM_THREADS": "1"}, cwd="/")
    try:
        url = f"http://127.0.0.1:{port}"
        assert wait_healthy(url, proc)["servable"] == ["alpha", "beta"]
        client = openai.OpenAI(base_url=url + "/v1", api_key="unused", timeout=60, max_retries=0)
        answer = client.chat.completions.create(model="beta", messages=MESSAGES, temperature=0)
        assert answer.choices[0].message.content == expected["beta"] and answer.model == "beta"
        request = urllib.request.Request(url + "/v1/chat/completions", data=json.dumps(chat_body("alpha")).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as resp:
            assert json.loads(resp.read())["choices"][0]["message"]["content"] == expected["alpha"]
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
        try:
            out, _ = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            out, _ = proc.communicate(timeout=30)
    assert "quendrel-zorv serve - VRAM proof" in out.decode() and f"Serving on http://127.0.0.1:{port}" in out.decode()
