// Python's `with` statement and `except` block semantics for C++ code that
// drives Python libraries.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zorv {
namespace py = pybind11;

// `with cm as value: body(value)`: __exit__ gets the error raised in body (and
// may suppress it by returning true), or three Nones when body succeeds.
void with_context(py::handle cm, const std::function<void(py::object)>& body);

// While alive, `error` is the exception being handled (sys.exc_info()), as
// inside an `except` block: an error raised meanwhile gets it as __context__,
// with no __cause__. The previously handled exception comes back afterwards.
class HandlingError {
public:
    explicit HandlingError(py::error_already_set& error);
    ~HandlingError();
    HandlingError(const HandlingError&) = delete;
    HandlingError& operator=(const HandlingError&) = delete;

private:
    PyObject* saved_type_ = nullptr;
    PyObject* saved_value_ = nullptr;
    PyObject* saved_tb_ = nullptr;
};

}  // namespace zorv
