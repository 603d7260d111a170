// Ollama discovery: the installed models listed from their manifests, and a
// model name resolved to the content file holding its GGUF weights.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zorv::blobport {
namespace py = pybind11;

// The host name of the registry that bare model names are pulled from: the
// first level below `manifests`.
extern const char* const kDefaultRegistry;

py::list list_ollama_models();
py::object find_ollama_blob(py::object model_name);

// True for "<algorithm>:<hex>", the algorithm lowercase letters and digits:
// only such digests become file names below `blobs`.
bool is_layer_digest(py::handle digest);

}  // namespace zorv::blobport
