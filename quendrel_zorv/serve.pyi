"""One resident base model + many LoRA adapters, served over HTTP."""

import time as time
from dataclasses import dataclass as dataclass, field as field
from pathlib import Path
from typing import Any, List as List, Optional as Optional

from pydantic import BaseModel as BaseModel

class ChatMessage(BaseModel):
    role: str
    content: str

class ChatRequest(BaseModel):
    model: str
    messages: List[ChatMessage]
    max_tokens: Optional[int] = None
    temperature: float = 0.0
    stream: Optional[bool] = None

def _human(b: float) -> str: ...
def _vram_bytes() -> Optional[int]: ...

@dataclass
class ServeConfig:
    base: str
    adapters: dict[str, str]
    precision: str = "auto"
    cache_dir: Optional[str] = None
    max_new_tokens: int = 256

def _auto_precision() -> str: ...

@dataclass
class _Engine:
    cfg: ServeConfig
    model: object = None
    tokenizer: object = None
    adapter_names: list[str] = field(default_factory=list)
    base_vram: int = 0
    total_vram: int = 0
    device: str = "cpu"
    def load(self) -> "_Engine": ...
    def _resolve(self, source: str) -> Path: ...
    def _precision_kwargs(self) -> dict[str, Any]: ...
    def servable(self) -> list[str]: ...
    def generate(
        self, model_name: str, messages: list[dict[str, str]], max_new_tokens: Optional[int], temperature: float
    ) -> str: ...

def build_app(engine: _Engine) -> Any: ...
def serve(cfg: ServeConfig, host: str, port: int) -> None:
    """Load the engine, print the VRAM proof, and run the server."""
