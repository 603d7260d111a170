/*
 * Thin wrappers over the CPython C API. Each one turns a NULL or -1 result into a thrown
 * error_already_set, so the pending Python exception propagates.
 */
#include "agent/py_helpers.hpp"

#include "common/imports.hpp"

namespace zorv::agent {

py::module_ agent_module() { return py::reinterpret_borrow<py::module_>(import_module("quendrel_zorv.agent")); }

bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Takes ownership of the new reference that the C API call returned.
static py::object checked(PyObject* r) {
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object subtract(py::handle a, py::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }

py::object floor_divide(py::handle a, py::handle b) { return checked(PyNumber_FloorDivide(a.ptr(), b.ptr())); }

py::int_ as_int(py::handle v) { return py::reinterpret_steal<py::int_>(checked(PyNumber_Long(v.ptr())).release()); }

}  // namespace zorv::agent
