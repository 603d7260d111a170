"""Content-addressed weight deduplication across tenants."""

from typing import Any, Dict, Iterator, List, SupportsFloat, SupportsInt, TypedDict, Union

import numpy as np

_Number = Union[SupportsInt, SupportsFloat]

class DedupSummary(TypedDict):
    tenants: int
    block_size: int
    naive_bytes: int
    deduped_bytes: int
    unique_blocks: int
    dedup_ratio: float
    shared_fraction: float

def _blocks(buf: memoryview, block: _Number) -> Iterator[memoryview]:
    """Yield fixed-size byte blocks (last may be short)."""

class DedupStore:
    """Global content-addressed block store shared across tenants."""

    block_size: int
    unique: Dict[str, int]
    tenants: Dict[str, List[str]]
    _tenant_bytes: Dict[str, int]
    def __init__(
        self,
        block_size: int = 1048576,
        unique: Dict[str, int] = ...,
        tenants: Dict[str, List[str]] = ...,
        _tenant_bytes: Dict[str, int] = ...,
    ) -> None: ...
    def add_tensor_bytes(self, tenant: str, data: bytes) -> None: ...
    def add_state_dict(self, tenant: str, sd: Dict[str, Union[np.ndarray, Any]]) -> None: ...
    def naive_bytes(self) -> int: ...
    def deduped_bytes(self) -> int: ...
    def dedup_ratio(self) -> float: ...
    def shared_fraction(self) -> float:
        """Fraction of naive bytes eliminated by sharing."""
    def summary(self) -> DedupSummary: ...
