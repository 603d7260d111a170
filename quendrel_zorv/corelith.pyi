"""Tensor compression for atom intermediate outputs."""

import dataclasses
import enum
from typing import Any, Dict, Optional, Sequence, Tuple, Union

import numpy as np

class CompressionMethod(str, enum.Enum):
    NONE = "none"
    SVD = "svd"
    TUCKER = "tucker"
    TENSOR_TRAIN = "tt"

@dataclasses.dataclass(frozen=True)
class CompressedTensor:
    method: CompressionMethod
    shape: Tuple[int, ...]
    dtype: str
    cores: Tuple[np.ndarray, ...]
    factors: Tuple[np.ndarray, ...] = ()
    metadata: Dict[str, Any] = dataclasses.field(default_factory=dict)
    @property
    def original_size_bytes(self) -> int: ...
    @property
    def compressed_size_bytes(self) -> int: ...
    @property
    def compression_ratio(self) -> float: ...

@dataclasses.dataclass(frozen=True)
class CompressionReport:
    method: CompressionMethod
    shape: Tuple[int, ...]
    original_bytes: int
    compressed_bytes: int
    compression_ratio: float
    relative_frobenius_error: float
    reconstruction_quality: float
    elapsed_compress_ms: float
    elapsed_decompress_ms: float

def _unfold(tensor: np.ndarray, mode: int) -> np.ndarray: ...
def _fold(matrix: np.ndarray, mode: int, shape: Tuple[int, ...]) -> np.ndarray: ...
def _mode_dot(tensor: np.ndarray, matrix: np.ndarray, mode: int) -> np.ndarray: ...
def _relative_frobenius_error(original: np.ndarray, approx: np.ndarray) -> float: ...
def tucker_compress(tensor: np.ndarray, rank_ratio: float = 0.5, min_rank: int = 1) -> CompressedTensor: ...
def tucker_decompress(compressed: CompressedTensor) -> np.ndarray: ...
def tt_compress(tensor: np.ndarray, max_rank: int = 8) -> CompressedTensor: ...
def tt_decompress(compressed: CompressedTensor) -> np.ndarray: ...
def svd_compress(tensor: np.ndarray, rank_ratio: float = 0.5, min_rank: int = 1) -> CompressedTensor: ...
def svd_compress_energy(
    tensor: np.ndarray, energy: float = 0.99, min_rank: int = 1, max_rank: Optional[int] = None
) -> CompressedTensor: ...
def svd_decompress(compressed: CompressedTensor) -> np.ndarray: ...
def compress(
    tensor: np.ndarray,
    method: Union[CompressionMethod, str],
    *,
    rank_ratio: float = 0.5,
    max_rank: int = 8,
) -> CompressedTensor: ...
def decompress(compressed: CompressedTensor) -> np.ndarray: ...
def roundtrip_report(
    tensor: np.ndarray,
    method: Union[CompressionMethod, str],
    *,
    rank_ratio: float = 0.5,
    max_rank: int = 8,
) -> CompressionReport: ...
def compressed_concat(
    atoms: Sequence[CompressedTensor],
    *,
    axis: int = 0,
    recompress_method: Optional[Union[CompressionMethod, str]] = None,
    recompress_rank_ratio: float = 0.5,
    recompress_max_rank: int = 8,
) -> Union[np.ndarray, CompressedTensor]: ...
def compressed_weighted_mean(
    atoms: Sequence[CompressedTensor],
    weights: Optional[Sequence[float]] = None,
    *,
    recompress_method: Optional[Union[CompressionMethod, str]] = None,
    recompress_rank_ratio: float = 0.5,
    recompress_max_rank: int = 8,
) -> Union[np.ndarray, CompressedTensor]: ...
def suggest_method(tensor_shape: Tuple[int, ...]) -> CompressionMethod: ...
