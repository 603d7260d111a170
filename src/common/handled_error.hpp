// Raising a new error while another is being handled, as Python's `raise`
// inside an `except` block does: the handled error becomes the new one's
// __context__, and no __cause__ is set.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zorv {
namespace py = pybind11;

[[noreturn]] void raise_in_handler(py::error_already_set& handled, py::handle exc_type, const std::string& message);

// True when the error is an instance of Python's `Exception` (interrupts and
// exit requests are not): the errors that a fallback may swallow.
inline bool is_exception(py::error_already_set& e) { return e.matches(PyExc_Exception); }

}  // namespace zorv
