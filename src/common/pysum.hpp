// Sums of Python numbers as the interpreter adds them (left to right, from the
// integer 0, no compensation), and byte totals turned into integers.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv {
namespace py = pybind11;

py::object py_add(py::handle a, py::handle b);
py::object py_mul(py::handle a, py::handle b);

// A byte total as an integer: an int stays, another number is truncated toward
// zero, anything else is a type error.
py::int_ integer_total(py::object total);

// a / b as a real (true division), or `fallback` when b equals 0.
py::object ratio_or(py::handle a, py::handle b, py::object fallback);

}  // namespace zorv
