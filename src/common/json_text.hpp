// JSON text exactly as the vault writes it: one line, separators ", " and ": ",
// keys in insertion order, every character outside printable ASCII escaped as
// \uXXXX (surrogate pairs above U+FFFF). Equal objects give equal bytes.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zorv {
namespace py = pybind11;

// Serialises dict (text keys), list, tuple, str, int, bool, float and None.
std::string json_dumps(py::handle obj);

// Appends one JSON string literal for a Python str.
void json_append_string(std::string& out, py::handle str);

}  // namespace zorv
