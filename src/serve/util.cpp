/*
 * Helpers for the serve code: module lookup, raising a given exception type, truth testing that
 * surfaces __bool__ errors, and real-number conversion to double.
 */
#include "common/args.hpp"
#include "serve/serve.hpp"

namespace zorv::serve {

py::module_ this_module() { return py::module_::import("quendrel_zorv.serve"); }

void raise_error(py::handle type, py::handle message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw py::error_already_set();
}

bool truthy(py::handle obj) {
    const int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

double real_arg(py::handle obj) {
    if (!is_real_number(obj)) throw py::type_error("must be real number, not " + type_name(obj));
    const double r = PyFloat_AsDouble(obj.ptr());
    // -1.0 is also a valid value, so only a pending error marks failure.
    if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

}  // namespace zorv::serve
