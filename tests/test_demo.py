"""The demo's steps end to end on the tiny fixtures: GGUF import, LoRA training, vault and delta
library, a real server on 127.0.0.1 asked through its chat endpoint, and the memory report."""

import importlib.util
import json
import shutil
from pathlib import Path

import pytest

pytest.importorskip("peft")
pytest.importorskip("fastapi")
pytest.importorskip("uvicorn")
pytest.importorskip("gguf")

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"


@pytest.fixture
def demo(monkeypatch, tmp_path, tiny_model_dir):
    """The demo module with the real model replaced by the tiny fixtures and short training."""
    from fixtures.model_installs import sample_tensors, write_gguf

    spec = importlib.util.spec_from_file_location("zorv_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    gguf_file = write_gguf(tmp_path / "tiny.gguf", sample_tensors())
    made = []

    def checkpoint_from_tiny(gguf_path, folder):
        if folder.exists():
            return False
        shutil.copytree(tiny_model_dir, folder)
        made.append(folder)
        return True

    monkeypatch.setattr(module, "find_gguf", lambda: gguf_file)
    monkeypatch.setattr(module, "checkpoint_from_gguf", checkpoint_from_tiny)
    monkeypatch.setattr(module, "TRAIN_STEPS", 2)
    module.made_checkpoints = made
    yield module
    # The demo flushes subnormal floats to zero for speed; other tests read them.
    import torch

    torch.set_flush_denormal(False)


def test_demo_runs_every_step_and_reuses_its_cache(demo, tmp_path, capsys):
    cache = tmp_path / "cache"
    demo.main(cache)
    first = capsys.readouterr().out

    for n in range(1, 6):
        assert f"[{n}/5]" in first
    assert "loaded back byte-exact: True" in first
    assert "5 tensors, 3 of them quantized blocks kept as raw bytes" in first
    assert "step   2/2" in first
    assert "quendrel-zorv serve - VRAM proof" in first
    assert "(model = one of ['base', 'pirate', 'robot'])" in first
    answers = [line.split(":", 1)[0].strip() for line in first.splitlines() if line.startswith("      ")
               and line.split(":", 1)[0].strip() in ("base", "pirate", "robot")]
    assert answers == ["base", "pirate", "robot"]
    report = json.loads(first[first.index("\n{\n") + 1:first.rindex("\n}\n") + 2])
    assert report["memory"]["vault"]["models"] == 4
    assert report["memory"]["vault"]["adapters"] == 2
    for name in ("pirate", "robot", "base"):
        assert (cache / "adapters" / name / "adapter_config.json").exists()

    demo.main(cache)
    second = capsys.readouterr().out
    assert len(demo.made_checkpoints) == 1
    assert second.count("      (cached)") == 2
    assert "(cached)" in second.split("[2/5]")[0]


def test_merged_fine_tune_differs_from_the_base_only_where_the_adapter_acts(demo, tmp_path, tiny_model_dir):
    from quendrel_zorv import hubport

    adapter = tmp_path / "adapter"
    assert demo.train_adapter(tiny_model_dir, demo.TEXTS / "robot.txt", adapter, steps=2, log=lambda _: None)
    assert not demo.train_adapter(tiny_model_dir, demo.TEXTS / "robot.txt", adapter, steps=2)

    base = hubport.load_state_dict_numpy(tiny_model_dir)
    merged = demo.merged_state_dict(demo.load_model(tiny_model_dir), adapter)
    assert set(merged) == set(base)
    changed = {name for name in base if not (merged[name] == base[name]).all()}
    assert changed and all(any(p in name for p in ("q_proj", "k_proj", "v_proj", "o_proj")) for name in changed)


def test_read_pairs_takes_only_question_answer_lines(tmp_path):
    spec = importlib.util.spec_from_file_location("zorv_demo_pairs", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    text = tmp_path / "t.txt"
    text.write_text("# comment\nQ: one? A: yes A: still the answer\nnot a pair\nQ: no answer\n", encoding="utf-8")
    assert module.read_pairs(text) == [("one?", "yes A: still the answer")]
    for shipped in ("pirate", "robot"):
        assert len(module.read_pairs(module.TEXTS / f"{shipped}.txt")) >= 10
