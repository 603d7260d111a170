// What a model vault stores and saves, and the GPU memory serving its models
// would take, read through ModelVault afresh at every call.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv::agent {
namespace py = pybind11;

// Six keys for a missing root (nothing is created), ten for an existing one.
py::dict vault_memory(py::object vault_path);

// {"available": False} (no root, no models), with "reason" when no model is a
// base, else the naive and resident fp16/int8 figures, with fit figures when
// free_vram_bytes is given and not 0.
py::dict vram_projection(py::object vault_path, py::object free_vram_bytes);

}  // namespace zorv::agent
