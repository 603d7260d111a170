#include "common/context.hpp"

namespace zorv {

// An error's traceback, or None when it has none (raised from C, never unwound
// through a Python frame).
static py::object traceback_of(py::error_already_set& e) {
    return e.trace() ? e.trace() : py::none();
}

void with_context(py::handle cm, const std::function<void(py::object)>& body) {
    py::object exit = cm.attr("__exit__");
    py::object value = cm.attr("__enter__")();
    try {
        body(value);
    } catch (py::error_already_set& e) {
        py::object suppress = exit(e.type(), e.value(), traceback_of(e));
        if (!suppress.cast<bool>()) throw;
        return;
    }
    exit(py::none(), py::none(), py::none());
}

HandlingError::HandlingError(py::error_already_set& error) {
    PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_tb_);
    PyErr_SetExcInfo(error.type().inc_ref().ptr(), error.value().inc_ref().ptr(), traceback_of(error).inc_ref().ptr());
}

HandlingError::~HandlingError() { PyErr_SetExcInfo(saved_type_, saved_value_, saved_tb_); }

}  // namespace zorv
