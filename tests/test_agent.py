import collections
import ctypes
import json
import os
import pathlib
import re
import platform
import subprocess
import sys
import textwrap
import time
import types

import numpy as np
import pytest

from quendrel_zorv import agent
from quendrel_zorv.store import ModelVault

MIB = 1048576


# ------------------------------------------------------------------ fixtures


@pytest.fixture
def meminfo(tmp_path, monkeypatch):
    """Points the probe's /proc/meminfo at a file holding the given bytes (None: no file)."""

    def install(content):
        target = tmp_path / "meminfo"
        if content is not None:
            target.write_bytes(content)

        def fake_path(p):
            return target if p == "/proc/meminfo" else pathlib.Path(p)

        monkeypatch.setattr(agent, "Path", fake_path)
        return target

    return install


@pytest.fixture
def fake_smi(tmp_path, monkeypatch):
    """Puts an `nvidia-smi` shell script with the given body first on PATH."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")

    def install(body, shebang="#!/bin/sh"):
        script = bin_dir / "nvidia-smi"
        script.write_text(f"{shebang}\n{textwrap.dedent(body)}")
        script.chmod(0o755)
        return script

    return install


@pytest.fixture
def no_smi(tmp_path, monkeypatch):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))


def make_vault(root, models):
    """models: (model_id, kind, base, params); each model is one int8 tensor of `params` elements."""
    vault = ModelVault(root)
    for i, (model_id, kind, base, params) in enumerate(models):
        vault.add_model(model_id, {"w": np.full(params, i + 1, dtype=np.int8)}, kind=kind, base=base)
    return vault


def items(d):
    return list(d.items())


# ------------------------------------------------------------------ loading


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60, cwd="/")


def test_loading_binds_names_and_nothing_heavy():
    r = run_python(
        """
        import sys, json, os, platform, shutil, subprocess, pathlib, typing
        from quendrel_zorv import agent, store
        assert agent.json is json and agent.os is os and agent.platform is platform
        assert agent.shutil is shutil and agent.subprocess is subprocess
        assert agent.Path is pathlib.Path and agent.Any is typing.Any and agent.ModelVault is store.ModelVault
        assert not hasattr(agent, "ctypes")
        heavy = [m for m in ("torch", "transformers", "peft", "safetensors", "huggingface_hub", "datasets", "gguf",
                             "fastapi", "uvicorn") if m in sys.modules]
        assert not heavy, heavy
        funcs = [n for n, v in vars(agent).items() if type(v).__name__ == "builtin_function_or_method"]
        print(funcs)
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(
        ["_read_linux_meminfo", "_windows_memory", "cpu_ram", "gpu_vram", "vault_memory", "vram_projection", "scan",
         "to_json"]
    )
    assert agent.__doc__.startswith("ZORV Agent")
    assert "Quendrel Cloud" in agent.__doc__


@pytest.mark.parametrize(
    "setup, message",
    [
        (
            "sys.modules['quendrel_zorv.store'] = None",
            "ModuleNotFoundError import of quendrel_zorv.store halted; None in sys.modules",
        ),
        (
            "sys.modules['quendrel_zorv.store'] = types.ModuleType('quendrel_zorv.store')",
            "ImportError cannot import name 'ModelVault' from 'quendrel_zorv.store'",
        ),
    ],
)
def test_loading_fails_with_the_store_import_error(setup, message):
    r = run_python(
        f"""
        import sys, types
        {setup}
        try:
            import quendrel_zorv.agent
        except ImportError as e:
            print(type(e).__name__, e)
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == message


@pytest.mark.parametrize("func", [agent._read_linux_meminfo, agent._windows_memory, agent.cpu_ram, agent.gpu_vram])
def test_probes_take_no_arguments(func):
    with pytest.raises(TypeError):
        func(1)
    with pytest.raises(TypeError):
        func(x=1)


# ------------------------------------------------------------------ host RAM: Linux


@pytest.mark.parametrize(
    "line, expected",
    [
        (b"MemTotal: 1 kB", {"MemTotal": 1024}),
        (b"MemAvailable:      512 kB", {"MemAvailable": 524288}),
        (b"HugePages_Total: 0", {"HugePages_Total": 0}),
        (b"Foo: -5 kB", {}),
        (b"Foo: 1.5 kB", {}),
        (b"Foo:", {}),
        (b"Foo: \xc2\xb2 kB", {}),  # a superscript digit is no number
        (b"a line without a colon", {}),
        (b" MemTotal: 1 kB", {" MemTotal": 1024}),
        (b"MemTotal: 1\xff0 kB", {"MemTotal": 10240}),  # undecodable bytes are dropped
        (b"Key: 1 kB: extra", {"Key": 1024}),
    ],
)
def test_meminfo_lines(meminfo, line, expected):
    meminfo(line + b"\n")
    assert agent._read_linux_meminfo() == expected


def test_meminfo_file_order_and_repeated_keys(meminfo):
    meminfo(b"MemTotal: 4 kB\nMemFree: 1 kB\nMemTotal: 8 kB\nBuffers: 2 kB\n")
    assert items(agent._read_linux_meminfo()) == [("MemTotal", 8192), ("MemFree", 1024), ("Buffers", 2048)]


@pytest.mark.parametrize(
    "content, expected",
    [
        (b"MemTotal: 100 kB\nMemFree: 10 kB\nMemAvailable: 40 kB\n", (102400, 40960, 61440)),
        (b"MemTotal: 100 kB\nMemFree: 10 kB\n", (102400, 10240, 92160)),
        (b"MemTotal: 100 kB\nBuffers: 10 kB\n", (102400, 0, 102400)),
        (b"MemAvailable: 40 kB\n", (0, 40960, 0)),
        (b"MemTotal: 10 kB\nMemAvailable: 40 kB\n", (10240, 40960, 0)),
        (b" MemTotal: 100 kB\n", (0, 0, 0)),
    ],
)
def test_cpu_ram_from_meminfo(meminfo, content, expected):
    meminfo(content)
    ram = agent.cpu_ram()
    assert items(ram) == list(zip(["total_bytes", "available_bytes", "used_bytes"], expected))
    assert all(type(v) is int for v in ram.values())


def test_cpu_ram_on_this_host():
    ram = agent.cpu_ram()
    assert list(ram) == ["total_bytes", "available_bytes", "used_bytes"]
    assert ram["total_bytes"] > 0 and ram["used_bytes"] == ram["total_bytes"] - ram["available_bytes"]


@pytest.mark.parametrize("content", [None, b"", b"nothing: here\nno colon\n"])
def test_cpu_ram_without_linux_figures_asks_the_windows_probe(meminfo, monkeypatch, content):
    meminfo(content)
    assert agent.cpu_ram() == {}  # not Windows: nothing applies
    sentinel = {"total_bytes": 3, "available_bytes": 1, "used_bytes": 2}
    monkeypatch.setattr(agent, "_windows_memory", lambda: sentinel)
    assert agent.cpu_ram() is sentinel


def test_unreadable_meminfo_raises_without_windows_fallback(meminfo, monkeypatch):
    meminfo(None).mkdir()
    monkeypatch.setattr(agent, "_windows_memory", lambda: pytest.fail("Windows probe asked"))
    with pytest.raises(IsADirectoryError):
        agent.cpu_ram()


# ------------------------------------------------------------------ host RAM: Windows


class FakeKernel32:
    """GlobalMemoryStatusEx that fills the record it is pointed at, or fails."""

    def __init__(self, total=16 * MIB, avail=4 * MIB, result=1, error=None):
        self.total, self.avail, self.result, self.error = total, avail, result, error
        self.seen_length = None

    def GlobalMemoryStatusEx(self, pointer):
        record = pointer.contents
        self.seen_length = (record.dwLength, ctypes.sizeof(record))
        if self.error:
            raise self.error
        if self.result:
            record.ullTotalPhys, record.ullAvailPhys = self.total, self.avail
        return self.result


@pytest.fixture
def windows(monkeypatch):
    """A Windows host as the agent sees it: the platform's name and a kernel32 through ctypes.windll."""
    monkeypatch.setattr(agent, "platform", types.SimpleNamespace(system=lambda: "Windows"))

    def install(kernel32):
        monkeypatch.setattr(ctypes, "windll", types.SimpleNamespace(kernel32=kernel32), raising=False)
        return kernel32

    return install


def test_windows_memory_reads_the_record(windows, meminfo):
    kernel32 = windows(FakeKernel32(total=16 * MIB, avail=4 * MIB))
    ram = agent._windows_memory()
    assert items(ram) == [("total_bytes", 16 * MIB), ("available_bytes", 4 * MIB), ("used_bytes", 12 * MIB)]
    assert all(type(v) is int for v in ram.values())
    assert kernel32.seen_length == (64, 64)
    meminfo(None)
    assert agent.cpu_ram() == ram


@pytest.mark.parametrize(
    "kernel32",
    [FakeKernel32(result=0), FakeKernel32(result=False), FakeKernel32(error=OSError("access denied"))],
    ids=["returns-0", "returns-false", "raises"],
)
def test_windows_memory_failure_reports_nothing(windows, kernel32):
    windows(kernel32)
    assert agent._windows_memory() == {}
    assert kernel32.seen_length == (64, 64)


def test_windows_memory_without_windll_or_ctypes(windows, monkeypatch):
    # On this Linux host ctypes has no windll: the guard turns that into no figures.
    assert not hasattr(ctypes, "windll")
    assert agent._windows_memory() == {}
    monkeypatch.setitem(sys.modules, "ctypes", None)
    assert agent._windows_memory() == {}


@pytest.mark.parametrize("name", ["windows", "Windows ", "Linux", "Darwin"])
def test_windows_memory_needs_the_exact_system_name(monkeypatch, name):
    kernel32 = FakeKernel32()
    monkeypatch.setattr(ctypes, "windll", types.SimpleNamespace(kernel32=kernel32), raising=False)
    monkeypatch.setattr(agent.platform, "system", lambda: name)
    assert agent._windows_memory() == {}
    assert kernel32.seen_length is None


def test_windows_memory_system_name_error_propagates(monkeypatch):
    def broken():
        raise RuntimeError("uname failed")

    monkeypatch.setattr(agent.platform, "system", broken)
    with pytest.raises(RuntimeError, match="uname failed"):
        agent._windows_memory()


def test_windows_memory_lets_interrupts_through(windows):
    windows(FakeKernel32(error=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        agent._windows_memory()


# ------------------------------------------------------------------ GPU memory


@pytest.mark.parametrize(
    "line, expected",
    [
        ("0, GPU A, 8, 3, 5", [{"index": 0, "name": "GPU A", "total_bytes": 8 * MIB, "used_bytes": 3 * MIB,
                                "free_bytes": 5 * MIB}]),
        ("1 ,  GPU B , 1 , 0 , 1", [{"index": 1, "name": "GPU B", "total_bytes": MIB, "used_bytes": 0,
                                     "free_bytes": MIB}]),
        ("0, GPU A, [N/A], [N/A], [N/A]", []),
        ("x, GPU A, 8, 3, 5", []),
        ("0, GPU A, 8, 3, 5.5", []),
        ("0, GPU A, with comma, 8, 3, 5", []),
        ("", []),
    ],
)
def test_gpu_lines(fake_smi, line, expected):
    fake_smi(f"printf '%s\\n' '{line}'\n")
    gpus = agent.gpu_vram()
    assert gpus == expected
    for gpu in gpus:
        assert list(gpu) == ["index", "name", "total_bytes", "used_bytes", "free_bytes"]


def test_gpu_run_command_and_order(fake_smi, tmp_path, capfd):
    args_file = tmp_path / "args"
    script = fake_smi(
        f"""\
        printf '%s\\n' "$0" "$@" > '{args_file}'
        echo "warning on stderr" >&2
        printf '0, GPU A, 8, 3, 5\\nbad line\\n1, GPU B, 16, 6, 10\\n'
        """
    )
    gpus = agent.gpu_vram()
    assert [(g["index"], g["name"], g["free_bytes"]) for g in gpus] == [(0, "GPU A", 5 * MIB), (1, "GPU B", 10 * MIB)]
    assert args_file.read_text().splitlines() == [
        str(script),
        "--query-gpu=index,name,memory.total,memory.used,memory.free",
        "--format=csv,noheader,nounits",
    ]
    assert "warning on stderr" not in capfd.readouterr().err


@pytest.mark.parametrize(
    "body, shebang",
    [
        ("printf '0, GPU A, 8, 3, 5\\n'\nexit 1\n", "#!/bin/sh"),  # valid lines, failing exit
        ("printf '0, GPU \\377, 8, 3, 5\\n'\n", "#!/bin/sh"),  # output that does not decode
        ("echo never runs\n", "#!/nonexistent/interpreter"),  # cannot start
    ],
    ids=["exit-1", "undecodable", "cannot-start"],
)
def test_gpu_failing_tool_gives_empty_list(fake_smi, body, shebang):
    fake_smi(body, shebang)
    assert agent.gpu_vram() == []


def test_gpu_without_tool_runs_nothing(no_smi, monkeypatch):
    runs = []
    monkeypatch.setattr(agent, "subprocess", types.SimpleNamespace(run=lambda *a, **k: runs.append(a)))
    assert agent.gpu_vram() == []
    assert runs == []


def test_gpu_hanging_tool_times_out(fake_smi):
    fake_smi("printf '0, GPU A, 8, 3, 5\\n'\nexec sleep 60\n")
    start = time.monotonic()
    assert agent.gpu_vram() == []
    assert 4.5 < time.monotonic() - start < 15


# ------------------------------------------------------------------ vault inventory

MISSING_VAULT = [("exists", False), ("models", 0), ("logical_bytes", 0), ("physical_bytes", 0), ("dedup_ratio", 1.0)]


def test_missing_vault_root_creates_nothing(tmp_path):
    root = tmp_path / "no" / "vault"
    assert items(agent.vault_memory(root)) == [("path", str(root))] + MISSING_VAULT
    assert agent.vram_projection(root, 5000) == {"available": False}
    assert not (tmp_path / "no").exists()


def test_empty_vault_directory(tmp_path):
    mem = agent.vault_memory(tmp_path)
    assert items(mem) == [
        ("path", str(tmp_path)), ("exists", True), ("models", 0), ("logical_bytes", 0), ("physical_bytes", 0),
        ("dedup_ratio", 1.0), ("base_models", 0), ("adapters", 0), ("naive_full_bytes", 0), ("residency_ratio", 1.0),
    ]
    assert sorted(os.listdir(tmp_path)) == ["blocks", "manifests"]
    assert agent.vram_projection(tmp_path) == {"available": False}


def test_vault_memory_copies_the_vault_figures(tmp_path, monkeypatch):
    root = tmp_path / "v"
    vault = make_vault(root, [("A", "base", None, 3000), ("X", "adapter", "A", 100), ("Y", "adapter", "gone", 50)])
    vault.add_model("A2", {"w": np.full(3000, 1, dtype=np.int8)})  # shares A's bytes
    monkeypatch.chdir(tmp_path)
    mem = agent.vault_memory(pathlib.Path("v"))
    stats, dep = vault.stats(), vault.deployment_stats()
    assert items(mem) == [
        ("path", "v"), ("exists", True), ("models", 4), ("logical_bytes", 6150), ("physical_bytes", 3150),
        ("dedup_ratio", stats["dedup_ratio"]), ("base_models", 2), ("adapters", 2),
        ("naive_full_bytes", dep["naive_full_bytes"]), ("residency_ratio", dep["ratio"]),
    ]
    assert dep["naive_full_bytes"] == 3000 + 3000 + 3000 + 50


@pytest.mark.parametrize("func", [agent.vault_memory, agent.vram_projection, agent.scan])
def test_vault_path_must_be_a_path_object(no_smi, tmp_path, func):
    with pytest.raises(AttributeError):
        func(str(tmp_path))


def test_damaged_manifest_propagates(no_smi, tmp_path):
    make_vault(tmp_path, [("A", "base", None, 10)])
    (tmp_path / "manifests" / "B.json").write_text("{not json")
    for call in (agent.vault_memory, agent.vram_projection, agent.scan):
        with pytest.raises(json.JSONDecodeError):
            call(tmp_path)


def test_vault_root_that_is_a_file_propagates(tmp_path):
    root = tmp_path / "file"
    root.write_bytes(b"x")
    for call in (agent.vault_memory, agent.vram_projection):
        with pytest.raises(OSError):
            call(root)


# ------------------------------------------------------------------ VRAM projection

WORKED_VAULT = [("A", "base", None, 1000), ("B", "base", None, 600), ("X", "adapter", "A", 10),
                ("Y", "adapter", "elsewhere", 20)]
WORKED_FIGURES = [
    ("available", True), ("servable_models", 4), ("base_params", 1000), ("adapter_params", 30),
    ("naive_fp16_bytes", 8060), ("zorv_fp16_bytes", 2060), ("zorv_int8_bytes", 1060),
    ("ratio_fp16", 8060 / 2060), ("ratio_int8", 8060 / 1060),
]


@pytest.fixture(scope="module")
def worked_vault(tmp_path_factory):
    root = tmp_path_factory.mktemp("worked")
    make_vault(root, WORKED_VAULT)
    return root


@pytest.mark.parametrize(
    "free, fits",
    [
        (None, []),
        (0, []),
        (0.0, []),
        (5000, [("fits_naive", 2), ("zorv_headroom_bytes", 3940), ("zorv_base_fits", True)]),
        (5000.9, [("fits_naive", 2), ("zorv_headroom_bytes", 3940), ("zorv_base_fits", True)]),
        (np.int64(1060), [("fits_naive", 0), ("zorv_headroom_bytes", 0), ("zorv_base_fits", True)]),
        (1000, [("fits_naive", 0), ("zorv_headroom_bytes", 0), ("zorv_base_fits", False)]),
    ],
)
def test_worked_example(worked_vault, free, fits):
    proj = agent.vram_projection(worked_vault, free)
    assert items(proj) == WORKED_FIGURES + fits
    assert round(proj["ratio_fp16"], 4) == 3.9126 and round(proj["ratio_int8"], 4) == 7.6038
    assert all(type(v) is int for k, v in proj.items() if k.endswith(("_bytes", "_params", "_models", "naive")))
    assert agent.vram_projection(vault_path=worked_vault, free_vram_bytes=free) == proj


@pytest.mark.parametrize("free", ["5000", b"1", [1], 1 + 2j])
def test_free_vram_must_be_a_number(worked_vault, free):
    with pytest.raises(TypeError):
        agent.vram_projection(worked_vault, free)


@pytest.mark.parametrize(
    "models",
    [
        [("X", "adapter", "A", 10)],
        [("X", "adapter", "A", 10), ("Z", "lora", None, 5)],
        [("Z", "merged", None, 5)],
    ],
)
def test_no_base_model_gives_the_reason(tmp_path, models):
    make_vault(tmp_path, models)
    assert items(agent.vram_projection(tmp_path, 10**9)) == [("available", False), ("reason", "no base model in vault")]


@pytest.mark.parametrize(
    "models, expected",
    [
        # one base, no adapters
        ([("A", "base", None, 500)], [1, 500, 0, 1000, 1000, 500, 1.0, 2.0]),
        # several bases: each counts at the largest size, only the largest is resident
        ([("S", "base", None, 100), ("L", "base", None, 400), ("M", "base", None, 200)],
         [3, 400, 0, 2400, 800, 400, 3.0, 6.0]),
        # other kinds take no part; an adapter on a missing base counts the largest base
        ([("A", "base", None, 100), ("Q", "other", None, 999), ("X", "adapter", None, 7)],
         [2, 100, 7, 2 * (100 + 100 + 7), 2 * 107, 114, 414 / 214, 414 / 114]),
        # all counts 0
        ([("A", "base", None, 0), ("X", "adapter", "A", 0)], [2, 0, 0, 0, 0, 0, 1.0, 1.0]),
    ],
)
def test_projection_figures(tmp_path, models, expected):
    make_vault(tmp_path, models)
    keys = ["servable_models", "base_params", "adapter_params", "naive_fp16_bytes", "zorv_fp16_bytes",
            "zorv_int8_bytes", "ratio_fp16", "ratio_int8"]
    assert items(agent.vram_projection(tmp_path)) == [("available", True)] + list(zip(keys, expected))


def test_all_zero_params_with_free_vram(tmp_path):
    make_vault(tmp_path, [("A", "base", None, 0)])
    proj = agent.vram_projection(tmp_path, 100)
    assert items(proj)[-3:] == [("fits_naive", 0), ("zorv_headroom_bytes", 100), ("zorv_base_fits", True)]


def test_adapter_without_base_key_is_a_key_error(tmp_path):
    make_vault(tmp_path, [("A", "base", None, 10), ("X", "adapter", "A", 1)])
    path = tmp_path / "manifests" / "X.json"
    manifest = json.loads(path.read_text())
    del manifest["base"]
    path.write_text(json.dumps(manifest))
    with pytest.raises(KeyError):
        agent.vram_projection(tmp_path)


# ------------------------------------------------------------------ report


def test_scan_report_on_a_host_without_gpus(no_smi, tmp_path):
    root = tmp_path / "missing"
    report = agent.scan(root)
    assert list(report) == ["agent", "host", "memory", "coverage"]
    assert items(report["agent"]) == [("name", "zorv-agent"), ("mode", "local-scan"),
                                      ("advanced_analysis", "quendrel-cloud")]
    assert items(report["host"]) == [("hostname", platform.node()), ("platform", platform.platform()),
                                     ("python", platform.python_version()), ("pid", os.getpid())]
    memory = report["memory"]
    assert list(memory) == ["cpu_ram", "gpu_vram", "vault", "vram_projection"]
    assert list(memory["cpu_ram"]) == ["total_bytes", "available_bytes", "used_bytes"]
    assert memory["cpu_ram"]["total_bytes"] == agent.cpu_ram()["total_bytes"]
    assert memory["gpu_vram"] == []
    assert items(memory["vault"]) == [("path", str(root))] + MISSING_VAULT
    assert memory["vram_projection"] == {"available": False}
    assert report["coverage"] == {
        "local": ["gpu_vram_inventory", "cpu_ram_inventory", "model_vault_dedup_accounting",
                  "model_residency_accounting"],
        "cloud": ["kv_cache_analysis", "fragmentation_analysis", "optimization_recommendations", "benchmarking",
                  "cluster_wide_insights", "cost_savings_reports", "memory_efficiency_scores",
                  "workload_density_metrics", "enterprise_integrations"],
    }
    assert not root.exists()
    # every map and list is new at each call
    again = agent.scan(root)
    assert again == report and again["coverage"]["local"] is not report["coverage"]["local"]


def gpu(index, free):
    return {"index": index, "name": f"GPU {index}", "total_bytes": 8 * MIB, "used_bytes": 0, "free_bytes": free}


@pytest.mark.parametrize(
    "gpus, free",
    [([], None), ([gpu(0, 0)], 0), ([gpu(0, 5000), gpu(1, 99 * MIB)], 5000)],
)
def test_scan_passes_the_first_gpus_free_memory(worked_vault, monkeypatch, gpus, free):
    monkeypatch.setattr(agent, "gpu_vram", lambda: gpus)
    calls = []
    real = agent.vram_projection
    monkeypatch.setattr(agent, "vram_projection", lambda *a, **k: calls.append((a, k)) or real(*a, **k))
    report = agent.scan(worked_vault)
    assert report["memory"]["gpu_vram"] is gpus
    assert calls == [((worked_vault, free), {})]
    expected_fits = [] if not free else [("fits_naive", 2), ("zorv_headroom_bytes", 3940), ("zorv_base_fits", True)]
    assert items(report["memory"]["vram_projection"]) == WORKED_FIGURES + expected_fits


def test_scan_with_a_fake_tool_end_to_end(fake_smi, worked_vault):
    fake_smi("printf '0, GPU A, 8, 3, 5\\n1, GPU B, 80, 0, 80\\n'\n")
    report = agent.scan(worked_vault)
    assert [g["name"] for g in report["memory"]["gpu_vram"]] == ["GPU A", "GPU B"]
    assert report["memory"]["vram_projection"]["fits_naive"] == int(5 * MIB // 2015.0)
    text = agent.to_json(report)
    assert text.isascii() and text.endswith("}")
    # json.loads keeps the text's member order, so the parsed maps show how the text lists them
    parsed = json.loads(text)
    assert parsed == json.loads(json.dumps(report))
    assert list(parsed) == ["agent", "coverage", "host", "memory"]
    assert list(parsed["agent"]) == ["advanced_analysis", "mode", "name"]
    assert list(parsed["host"]) == ["hostname", "pid", "platform", "python"]
    assert list(parsed["memory"]) == ["cpu_ram", "gpu_vram", "vault", "vram_projection"]
    for gpu_map in parsed["memory"]["gpu_vram"]:
        assert list(gpu_map) == ["free_bytes", "index", "name", "total_bytes", "used_bytes"]
    assert list(parsed["memory"]["vram_projection"]) == sorted(report["memory"]["vram_projection"])


def test_to_json_text():
    report = {"b": [1, {}, []], "a": {"z": 1.0, "y": 1e-05, "x": 1e16}, "c": None, "\u00e9": "caf\u00e9 \U0001f600",
              "d": (True, 2.5)}
    assert agent.to_json(report) == (
        '{\n  "a": {\n    "x": 1e+16,\n    "y": 1e-05,\n    "z": 1.0\n  },\n'
        '  "b": [\n    1,\n    {},\n    []\n  ],\n  "c": null,\n'
        '  "d": [\n    true,\n    2.5\n  ],\n'
        '  "\\u00e9": "caf\\u00e9 \\ud83d\\ude00"\n}'
    )
    assert agent.to_json({}) == "{}"
    assert agent.to_json(report={"k": "v"}) == '{\n  "k": "v"\n}'


@pytest.mark.parametrize(
    "report, error",
    [
        ([], "to_json() argument 'report' must be dict, not list"),
        (None, "to_json() argument 'report' must be dict, not NoneType"),
        (collections.OrderedDict(), "to_json() argument 'report' must be dict, not collections.OrderedDict"),
        ({"a": {1, 2}}, "Object of type set is not JSON serializable"),
        ({"a": b"x"}, "Object of type bytes is not JSON serializable"),
    ],
)
def test_to_json_refuses(report, error):
    with pytest.raises(TypeError, match=re.escape(error)):
        agent.to_json(report)
