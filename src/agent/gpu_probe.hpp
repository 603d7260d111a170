// GPU memory through NVIDIA's nvidia-smi tool, run once per call.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv::agent {
namespace py = pybind11;

// One map per GPU line of the tool's CSV output (index, name, total_bytes,
// used_bytes, free_bytes); empty when the tool is missing, fails or hangs.
py::list gpu_vram();

}  // namespace zorv::agent
