// GGUF tensors as a state dict of the reader's own views of the read-only
// mapping: float tensors keep their element type, every other tensor (the
// quantized blocks in particular) comes back as its raw bytes.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv::blobport {
namespace py = pybind11;

extern const char* const kInstallHint;

py::dict load_gguf_tensors(py::object gguf_path);

}  // namespace zorv::blobport
