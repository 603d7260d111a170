// Path work for the discovery functions, done through the module's own bound
// names (`os`, `Path`, `OLLAMA_HOME`), looked up at every call so that callers
// and tests can rebind them, and through pathlib's own walks so that wildcards
// and walk order are the ones pathlib users know.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace zorv::blobport {
namespace py = pybind11;

py::module_ this_module();

// `a / b`, as the interpreter evaluates it.
py::object join(py::handle a, py::handle b);

bool exists(py::handle path);

// The file's size as the file system reports it, symbolic links followed.
py::object size_of(py::handle path);

// The pieces (str objects) joined into one text. Paths and names stay Python
// text throughout, so undecodable file names (surrogate escapes) pass intact.
py::str concat(std::initializer_list<py::handle> pieces);

// Raises `type(message)`, as `raise FileNotFoundError(message)` does.
[[noreturn]] void raise_with(PyObject* type, py::handle message);

// True when the error is of the interpreter's general error class (Exception):
// guards that turn a failure into a fallback never swallow interrupts.
bool is_general_error(py::error_already_set& e);

}  // namespace zorv::blobport
