"""The adapter server's generation, HTTP endpoints and start-up."""

import builtins
import contextlib
import importlib.util
import inspect
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import types
import time
import urllib.error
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


def load_engine(base_dir, adapters):
    adapters = {name: str(path) for name, path in adapters.items()}
    return serve._Engine(serve.ServeConfig(str(base_dir), adapters, max_new_tokens=BUDGET)).load()


@pytest.fixture(scope="module")
def engine(tiny_model_dir, lora_adapters):
    """The tiny model with adapters alpha and beta, loaded in that order."""
    return load_engine(tiny_model_dir, lora_adapters)


@pytest.fixture(scope="module")
def bare_engine(tiny_model_dir):
    return load_engine(tiny_model_dir, {})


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


REFUSAL_PROBE = PROBE_HEAD + """
class Config:
    max_position_embeddings = 16

class Model:
    config = Config()
    def set_adapter(self, name):
        pass
    def generate(self, **kw):
        entered.set()
        release.wait(30)
        left.set()
        return torch.cat([kw["input_ids"], torch.tensor([[2]])], dim=1)

left = threading.Event()
e = serve._Engine(serve.ServeConfig("b", {{}}), model=Model(), tokenizer=build_tokenizer(), adapter_names=["a"])
first = threading.Thread(target=e.generate, args=("a", [{{"role": "user", "content": "hi"}}], 1, 0.0))
first.start()
entered.wait(30)
try:  # while the first call holds the section
    e.generate("a", [{{"role": "user", "content": "the cat " * 20}}], 1, 0.0)
except ValueError as err:
    print(str(err).startswith("this model's context is 16 tokens"), not left.is_set())
release.set()
first.join(30)
"""


def test_a_refusal_does_not_wait_for_the_generation_section():
    code = REFUSAL_PROBE.format(tests=os.path.dirname(__file__))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd="/")
    assert out.stdout.split() == ["True", "True"], out.stderr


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


# -------------------------------------------------------------- refused requests

WINDOW = 64


@pytest.fixture(scope="module")
def windowed_model_dir(tmp_path_factory, tiny_model_dir):
    """The tiny model with a context window of 64 positions, so a prompt beyond it is a few dozen words."""
    folder = tmp_path_factory.mktemp("windowed-model")
    for path in tiny_model_dir.iterdir():
        shutil.copy(path, folder / path.name)
    config = json.loads((folder / "config.json").read_text())
    config["max_position_embeddings"] = WINDOW
    (folder / "config.json").write_text(json.dumps(config))
    return folder


@pytest.fixture(scope="module")
def windowed_engine(windowed_model_dir, lora_adapters):
    return load_engine(windowed_model_dir, lora_adapters)


@pytest.fixture(scope="module")
def windowed_client(windowed_engine):
    return fastapi_testclient.TestClient(serve.build_app(windowed_engine))


def prompt_tokens(tokenizer, messages):
    prompt = tokenizer.apply_chat_template(messages, tokenize=False, add_generation_prompt=True)
    return tokenizer(prompt, return_tensors="pt")["input_ids"].shape[1]


def words(n):
    return [{"role": "user", "content": " ".join(["the cat sat on the mat"] * (n // 6))}]


def beyond(prompt, budget):
    return f"this model's context is {WINDOW} tokens; the request asks for {prompt + budget} " \
           f"({prompt} in the messages, {budget} to generate)"


@pytest.fixture(scope="module")
def short_len(windowed_engine):
    return prompt_tokens(windowed_engine.tokenizer, MESSAGES)


@pytest.mark.parametrize(
    "case, status, param",
    [("prompt", 400, None), ("budget", 400, None), ("configured budget", 400, None),
     ("empty messages", 400, "messages"), ("negative max_tokens", 400, "max_tokens"), ("stream", 400, "stream"),
     ("unknown model, streamed", 404, None)],
)
def test_requests_that_cannot_be_served_are_refused(windowed_client, windowed_engine, short_len, monkeypatch,
                                                    case, status, param):
    long_len = prompt_tokens(windowed_engine.tokenizer, words(60))
    body, detail = {
        "prompt": (chat_body("alpha") | {"messages": words(60)}, beyond(long_len, BUDGET)),
        "budget": (chat_body("alpha", max_tokens=WINDOW - short_len + 1), beyond(short_len, WINDOW - short_len + 1)),
        "configured budget": (chat_body("alpha", max_tokens=0), beyond(short_len, 100)),
        "empty messages": (chat_body("alpha") | {"messages": []}, "messages must not be empty"),
        "negative max_tokens": (chat_body("alpha", max_tokens=-5), "max_tokens must not be negative"),
        "stream": (chat_body("alpha", stream=True), "streaming is not supported"),
        "unknown model, streamed": (chat_body("gamma", stream=True),
                                    "model 'gamma' not served. available: ['alpha', 'beta']"),
    }[case]
    monkeypatch.setattr(windowed_engine.cfg, "max_new_tokens", 100 if case == "configured budget" else BUDGET)
    windowed_engine.generate("beta", MESSAGES, 1, 0.0)
    resp = windowed_client.post("/v1/chat/completions", json=body)
    assert (resp.status_code, resp.json()["detail"]) == (status, detail)
    if status == 400:  # the chat-completions API's error object too, which its clients show
        assert resp.json()["error"] == {"message": detail, "type": "invalid_request_error", "param": param,
                                        "code": None}
    assert windowed_engine.model.active_adapter == "beta"  # refused before any activation


def test_a_request_exactly_at_the_window_is_served(windowed_client, windowed_model_dir, lora_adapters, short_len):
    budget = WINDOW - short_len
    resp = windowed_client.post("/v1/chat/completions", json=chat_body("alpha", max_tokens=budget, stream=False))
    assert resp.status_code == 200
    answer = resp.json()["choices"][0]["message"]["content"]
    assert answer == direct_answer(windowed_model_dir, lora_adapters["alpha"], budget=budget)


def test_generate_beyond_the_window_raises_before_activating(windowed_engine):
    windowed_engine.generate("beta", MESSAGES, 1, 0.0)
    long_len = prompt_tokens(windowed_engine.tokenizer, words(60))
    with pytest.raises(ValueError) as info:
        windowed_engine.generate("alpha", words(60), None, 0.0)
    assert str(info.value) == beyond(long_len, BUDGET)
    assert windowed_engine.model.active_adapter == "beta"


def test_a_very_long_prompt_is_refused_from_a_count_that_never_exceeds_the_exact_one(windowed_engine):
    messages = words(3000)  # ~17,000 characters: counted in pieces, not tokenized whole
    exact = prompt_tokens(windowed_engine.tokenizer, messages)
    with pytest.raises(ValueError) as info:
        windowed_engine.generate("alpha", messages, None, 0.0)
    found = re.fullmatch(rf"this model's context is {WINDOW} tokens; the request asks for at least (\d+) "
                         rf"\(at least (\d+) in the messages, {BUDGET} to generate\)", str(info.value))
    assert found, str(info.value)
    assert int(found[1]) == int(found[2]) + BUDGET and WINDOW < int(found[2]) <= exact


def test_a_long_prompt_of_few_tokens_is_served(windowed_engine, expected):
    """The tiny tokenizer drops white space: thousands of characters, a handful of tokens."""
    padded = [{"role": "user", "content": " " * 20000 + MESSAGES[0]["content"] + "\n" * 5000}]
    assert prompt_tokens(windowed_engine.tokenizer, padded) == prompt_tokens(windowed_engine.tokenizer, MESSAGES)
    assert windowed_engine.generate("alpha", padded, None, 0.0) == expected["alpha"]


class Config:
    def __init__(self, **keys):
        self.__dict__.update(keys)


@pytest.mark.parametrize(
    "config, window",
    [
        (None, None),
        (Config(), None),
        (Config(max_position_embeddings=None, n_positions=True), None),
        (Config(max_position_embeddings=16), 16),
        (Config(max_position_embeddings=4096, n_positions=20), 20),
        (Config(seq_length=12, n_ctx=0), 12),
    ],
)
def test_the_window_comes_from_the_model_configuration(bare_engine, config, window):
    model = RecordingModel()
    if config is not None:
        model.config = config
    e = fake_engine(bare_engine.tokenizer, model=model)
    if window is None:
        e.generate("base", MESSAGES, None, 0.0)
        assert [entry[0] for entry in model.log] == ["generate"]
    else:
        with pytest.raises(ValueError, match=f"^this model's context is {window} tokens; .* 256 to generate\\)$"):
            e.generate("base", MESSAGES, None, 0.0)
        assert model.log == []


@pytest.mark.parametrize("error, status", [(ValueError("bad temperature"), 400), (RuntimeError("out of memory"), 500)])
def test_only_the_engines_value_errors_are_the_clients_fault(engine, monkeypatch, error, status):
    def fail(*args):
        raise error

    monkeypatch.setattr(engine, "generate", fail)
    client = fastapi_testclient.TestClient(serve.build_app(engine), raise_server_exceptions=False)
    resp = client.post("/v1/chat/completions", json=chat_body("alpha"))
    assert resp.status_code == status
    if status == 400:
        assert resp.json()["detail"] == "bad temperature"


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


@contextlib.contextmanager
def loopback_server(base, adapters):
    """`serve` in a child process on a free port, yielded once healthy; after the block it is
    stopped and `server.output` holds what it printed."""
    port = free_port()
    code = SERVER.format(base=str(base), adapters={k: str(v) for k, v in adapters.items()}, budget=BUDGET, port=port)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env={**os.environ, "OMP_NUM_THREADS": "1", "NO_PROXY": "127.0.0.1"}, cwd="/")
    server = types.SimpleNamespace(port=port, url=f"http://127.0.0.1:{port}", output="")
    try:
        server.health = wait_healthy(server.url, proc)
        yield server
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
        try:
            out, _ = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            out, _ = proc.communicate(timeout=30)
        server.output = out.decode()


def post_chat(url, body, timeout=60):
    """(status, JSON answer) of a chat request; `body` is sent as it is when bytes, else as JSON."""
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    request = urllib.request.Request(url + "/v1/chat/completions", data=data,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as resp:
            return resp.status, json.loads(resp.read())
    except urllib.error.HTTPError as err:
        return err.code, json.loads(err.read())


def test_loopback_server_with_openai_client(tiny_model_dir, lora_adapters, expected, monkeypatch):
    openai = pytest.importorskip("openai")
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    with loopback_server(tiny_model_dir, lora_adapters) as server:
        assert server.health["servable"] == ["alpha", "beta"]
        client = openai.OpenAI(base_url=server.url + "/v1", api_key="unused", timeout=60, max_retries=0)
        answer = client.chat.completions.create(model="beta", messages=MESSAGES, temperature=0)
        assert answer.choices[0].message.content == expected["beta"] and answer.model == "beta"
        status, body = post_chat(server.url, chat_body("alpha"))
        assert status == 200 and body["choices"][0]["message"]["content"] == expected["alpha"]
        with pytest.raises(openai.BadRequestError, match="^Error code: 400 - streaming is not supported$"):
            client.chat.completions.create(model="beta", messages=MESSAGES, stream=True)
    assert "quendrel-zorv serve - VRAM proof" in server.output
    assert f"Serving on http://127.0.0.1:{server.port}" in server.output


def test_a_huge_body_is_refused_while_a_good_request_is_answered(windowed_model_dir, lora_adapters, expected):
    """Tokenized whole inside the generation section, this body held it for minutes: both
    time-outs below would run out."""
    content = "the cat sat on the mat " * 500_000  # 11.5 M characters
    huge = json.dumps(chat_body("alpha") | {"messages": [{"role": "user", "content": content}]}).encode()
    with loopback_server(windowed_model_dir, lora_adapters) as server:
        refused = {}
        sender = threading.Thread(target=lambda: refused.update(answer=post_chat(server.url, huge)))
        sender.start()
        time.sleep(0.3)
        status, body = post_chat(server.url, chat_body("alpha"), timeout=60)
        sender.join(60)
        assert status == 200 and body["choices"][0]["message"]["content"] == expected["alpha"]
        status, body = refused["answer"]
        assert status == 400 and body["detail"].startswith(f"this model's context is {WINDOW} tokens; "
                                                           "the request asks for at least ")
