"""Import models installed by Ollama or LM Studio: find their GGUF files and load GGUF tensors into the vault."""

import json as json
import os as os
from pathlib import Path as Path
from typing import Any, Dict, List, Union

import numpy as np

StateDict = Dict[str, np.ndarray]

_OLLAMA_DEFAULT: Path
OLLAMA_HOME: Path

def list_ollama_models() -> List[Dict[str, Union[str, int, float]]]: ...
def find_ollama_blob(model_name: str) -> Path: ...
def _lmstudio_home() -> Path: ...
def list_lmstudio_models() -> List[Dict[str, Union[str, int]]]: ...
def find_lmstudio_model(name: str) -> Path: ...
def load_gguf_tensors(gguf_path: Any) -> StateDict: ...
