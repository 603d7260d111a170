#include "common/handled_error.hpp"

namespace zorv {

void raise_in_handler(py::error_already_set& handled, py::handle exc_type, const std::string& message) {
    py::object error = py::reinterpret_borrow<py::object>(exc_type)(message);
    // PyException_SetContext steals its argument.
    PyException_SetContext(error.ptr(), handled.value().inc_ref().ptr());
    // PyErr_Restore does not chain again: the context stays the one set above
    // even when the caller itself runs inside an `except` block.
    PyErr_Restore(exc_type.inc_ref().ptr(), error.release().ptr(), nullptr);
    throw py::error_already_set();
}

}  // namespace zorv
