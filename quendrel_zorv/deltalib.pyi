"""Base + compressed-delta model library."""

from typing import Any, Dict, Mapping, Optional, Union

import numpy as np

from quendrel_zorv.corelith import CompressedTensor as CompressedTensor
from quendrel_zorv.corelith import CompressionMethod as CompressionMethod
from quendrel_zorv.corelith import compress as compress
from quendrel_zorv.corelith import decompress as decompress
from quendrel_zorv.corelith import svd_compress_energy as svd_compress_energy

StateDict = Dict[str, np.ndarray]

def _nbytes(sd: Dict[str, Any]) -> int: ...

class CompressedDelta:
    model_id: str
    tensors: Dict[str, CompressedTensor]
    base_id: str
    def __init__(self, model_id: str, tensors: Dict[str, CompressedTensor], base_id: str) -> None: ...
    def stored_bytes(self) -> int: ...

class ModelLibrary:
    base_id: str
    base: Dict[str, Any]
    deltas: Dict[str, CompressedDelta]
    method: Union[CompressionMethod, str]
    max_rank: int
    energy: Optional[float]
    def __init__(
        self,
        base_id: str,
        base: Dict[str, Any],
        deltas: Dict[str, CompressedDelta] = ...,
        method: Union[CompressionMethod, str] = ...,
        max_rank: int = 8,
        energy: Optional[float] = None,
    ) -> None: ...
    def add_finetune(self, model_id: str, finetuned: Dict[str, Any]) -> CompressedDelta: ...
    def reconstruct(self, model_id: str) -> StateDict: ...
    def base_bytes(self) -> int: ...
    def naive_bytes(self, finetunes: Dict[str, Dict[str, Any]]) -> int: ...
    def stored_bytes(self) -> int: ...
    def summary(self, finetunes: Dict[str, Dict[str, Any]]) -> Dict[str, Union[int, float]]: ...

def reconstruction_error(a: Dict[str, Any], b: Dict[str, Any]) -> float: ...
