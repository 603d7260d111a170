import os

# Tests never reach a hub: a missed download fails at once instead of hanging.
for _var in ("HF_HUB_OFFLINE", "HF_DATASETS_OFFLINE", "TRANSFORMERS_OFFLINE"):
    os.environ[_var] = "1"

import numpy as np
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


@pytest.fixture(scope="session")
def tiny_model_dir(tmp_path_factory):
    """A tiny Llama checkpoint folder (safetensors, tokenizer with chat template)."""
    pytest.importorskip("torch")
    pytest.importorskip("transformers")
    from fixtures.tiny_model import write_tiny_model

    return write_tiny_model(tmp_path_factory.mktemp("tiny-model"))


# ------------------------------------------------ safetensors shards and hub cache


@pytest.fixture(scope="session")
def numbered_shards_dir(tmp_path_factory):
    """Two numpy-written shards named so that "10" sorts before "9"; both hold
    "shared.weight" (10.0 in the first, 9.0 in the second); mixed element types."""
    pytest.importorskip("safetensors")
    from fixtures.shards import numbered_shard_tensors, write_shards

    return write_shards(tmp_path_factory.mktemp("numbered-shards"), numbered_shard_tensors())


@pytest.fixture(scope="session")
def bf16_checkpoint_dir(tmp_path_factory):
    """One torch-written shard in bfloat16."""
    pytest.importorskip("torch")
    pytest.importorskip("safetensors")
    from fixtures.shards import bf16_shard_tensors, write_shards

    return write_shards(tmp_path_factory.mktemp("bf16-shard"), bf16_shard_tensors(), "torch")


@pytest.fixture(scope="session")
def mixed_checkpoint_dir(tmp_path_factory):
    """A float32 shard, then one whose float32 tensors sort before its bfloat16 ones."""
    pytest.importorskip("torch")
    pytest.importorskip("safetensors")
    from fixtures.shards import mixed_shard_tensors, write_shards

    return write_shards(tmp_path_factory.mktemp("mixed-shards"), mixed_shard_tensors(), "torch")


@pytest.fixture(scope="session")
def hub_cache(tmp_path_factory, tiny_model_dir):
    """(HF_HOME, repo id, snapshot folder): the tiny model as the main revision of a
    repository in a hub cache laid out as the hub client lays it out."""
    from fixtures.hub_cache import write_hub_cache

    hf_home = tmp_path_factory.mktemp("hf-home")
    repo_id = "zorv-tests/tiny-llama"
    return hf_home, repo_id, write_hub_cache(hf_home, repo_id, tiny_model_dir)


@pytest.fixture(scope="session")
def lora_adapters(tmp_path_factory, tiny_model_dir):
    """{"alpha": folder, "beta": folder}: two LoRA adapters of the tiny model with
    non-zero weights, whose greedy answers differ from each other and the base."""
    pytest.importorskip("peft")
    from fixtures.adapters import write_adapters

    return write_adapters(tmp_path_factory.mktemp("adapters"), tiny_model_dir)


@pytest.fixture(scope="session")
def full_model_dir(tmp_path_factory):
    """A full model folder (no adapter_config.json), to pass where an adapter belongs."""
    pytest.importorskip("transformers")
    from fixtures.tiny_model import write_tiny_model

    return write_tiny_model(tmp_path_factory.mktemp("full-model"))
