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
