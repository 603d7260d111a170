/*
 * Thin wrappers over the interpreter's number protocol that turn a null result into a thrown
 * Python error and own the returned reference.
 */
#include "common/pysum.hpp"

#include "common/args.hpp"

namespace zorv {

py::object py_add(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object py_mul(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Multiply(a.ptr(), b.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::int_ integer_total(py::object total) {
    // An exact int is returned as the same object; other numbers go through int(), so 3.9 gives 3
    // and -2.5 gives -2.
    if (PyLong_CheckExact(total.ptr())) return py::reinterpret_steal<py::int_>(total.release());
    if (!is_real_number(total)) throw py::type_error("byte total is not a number: " + std::string(py::repr(total)));
    PyObject* r = PyNumber_Long(total.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(r);
}

py::object ratio_or(py::handle a, py::handle b, py::object fallback) {
    // The test is == 0, so 0.0 and False also select fallback; a comparison that fails raises
    // instead.
    int zero = PyObject_RichCompareBool(b.ptr(), py::int_(0).ptr(), Py_EQ);
    if (zero < 0) throw py::error_already_set();
    if (zero) return fallback;
    PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace zorv
