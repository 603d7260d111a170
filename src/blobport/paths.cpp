/*
 * Small helpers that act on Python path objects through their own operators and methods, so any
 * object with `/`, `exists` and `stat` works, plus joining text and raising or testing Python
 * errors.
 */
#include "blobport/paths.hpp"

namespace zorv::blobport {

py::module_ this_module() { return py::module_::import("quendrel_zorv.blobport"); }

py::object join(py::handle a, py::handle b) {
    PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    // A null result means the operator already set the Python error, which is rethrown unchanged.
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool exists(py::handle path) { return py::bool_(path.attr("exists")()); }

py::object size_of(py::handle path) { return path.attr("stat")().attr("st_size"); }

py::str concat(std::initializer_list<py::handle> pieces) {
    py::list parts;
    for (py::handle p : pieces) parts.append(p);
    return py::str("").attr("join")(parts);
}

void raise_with(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

bool is_general_error(py::error_already_set& e) { return e.matches(PyExc_Exception); }

}  // namespace zorv::blobport
