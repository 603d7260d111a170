// LM Studio discovery: where the models directory is, every GGUF file below
// it, and what a user typed resolved to exactly one of them.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv::blobport {
namespace py = pybind11;

py::object lmstudio_home();
py::list list_lmstudio_models();
py::object find_lmstudio_model(py::object name);

}  // namespace zorv::blobport
