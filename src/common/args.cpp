/*
 * Checks and converts Python arguments before C++ code uses them. The require functions test exact
 * types, so subclasses fail, and report through raise_kind_error with a TypeError worded like the
 * interpreter's own. The numeric converters first ask is_real_number and then convert through the
 * interpreter's number protocol, so each object keeps its own conversion rules and errors.
 */
#include "common/args.hpp"

namespace zorv {

std::string type_name(py::handle obj) {
    PyTypeObject* t = Py_TYPE(obj.ptr());
    return t->tp_name;
}

void raise_kind_error(const char* func, const char* param, const char* expected, py::handle received) {
    throw py::type_error(std::string(func) + "() argument '" + param + "' must be " + expected + ", not " +
                         type_name(received));
}

static bool matches(py::handle obj, Kind kind) {
    PyObject* o = obj.ptr();
    switch (kind) {
        // Exact checks: a subclass of str, bytes, tuple, list or dict is refused here.
        case Kind::Str: return PyUnicode_CheckExact(o);
        case Kind::Bytes: return PyBytes_CheckExact(o);
        case Kind::Tuple: return PyTuple_CheckExact(o);
        case Kind::List: return PyList_CheckExact(o);
        case Kind::Dict: return PyDict_CheckExact(o);
        case Kind::MemoryView: return PyMemoryView_Check(o);  // memoryview cannot be subclassed
    }
    return false;
}

static const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::Str: return "str";
        case Kind::Bytes: return "bytes";
        case Kind::Tuple: return "tuple";
        case Kind::List: return "list";
        case Kind::Dict: return "dict";
        case Kind::MemoryView: return "memoryview";
    }
    return "?";
}

void require_exact(py::handle obj, Kind kind, const char* func, const char* param) {
    if (!matches(obj, kind)) raise_kind_error(func, param, kind_name(kind), obj);
}

void require_exact_or_none(py::handle obj, Kind kind, const char* func, const char* param) {
    if (obj.is_none() || matches(obj, kind)) return;
    // For Kind::List the message reads "... must be list or None, not int".
    std::string expected = std::string(kind_name(kind)) + " or None";
    raise_kind_error(func, param, expected.c_str(), obj);
}

bool is_real_number(py::handle obj) {
    PyObject* o = obj.ptr();
    // PyLong_Check also accepts int subclasses, so bool passes.
    if (PyLong_Check(o) || PyFloat_Check(o)) return true;
    // These are refused before the slot test below, so no number slot they carry can admit them.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || PyComplex_Check(o)) return false;
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (nb == nullptr) return false;
    // Any type offering __index__, __float__ or __int__ counts as real, which admits numpy
    // scalars, Fraction and Decimal.
    if (nb->nb_index || nb->nb_float || nb->nb_int) {
        // numpy's complex scalars implement nb_float (with a warning); they are not real.
        static const char* complex_kinds = "complex";
        // The test is on the type's name: any type whose name contains "complex" is refused.
        return type_name(obj).find(complex_kinds) == std::string::npos;
    }
    return false;
}

py::int_ to_int(py::handle obj, const char* func, const char* param) {
    // An exact int is returned as is; bool and other int subclasses go through PyNumber_Long,
    // which yields a plain int.
    if (PyLong_CheckExact(obj.ptr())) return py::reinterpret_borrow<py::int_>(obj);
    if (!is_real_number(obj)) raise_kind_error(func, param, "an integer", obj);
    PyObject* r = PyNumber_Long(obj.ptr());
    // Only a TypeError takes the float route; ValueError for NaN and OverflowError for infinity
    // propagate. For an object whose only conversion is __float__ returning 2.9, PyNumber_Long
    // fails, PyNumber_Float gives 2.9 and PyNumber_Long of that gives 2.
    if (r == nullptr && PyErr_ExceptionMatches(PyExc_TypeError)) {
        // Numbers that only know __float__ convert through a float.
        PyErr_Clear();
        PyObject* f = PyNumber_Float(obj.ptr());
        if (f == nullptr) throw py::error_already_set();
        r = PyNumber_Long(f);
        Py_DECREF(f);
    }
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(r);
}

int64_t to_int64(py::handle obj, const char* func, const char* param) {
    py::int_ v = to_int(obj, func, param);
    long long r = PyLong_AsLongLong(v.ptr());
    // -1 is a valid result, so only a pending error marks failure; an int outside 64 bits raises
    // OverflowError here.
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<int64_t>(r);
}

double to_real(py::handle obj, const char* func, const char* param) {
    if (!is_real_number(obj)) raise_kind_error(func, param, "a real number", obj);
    // An int too large for a double raises OverflowError from this conversion.
    double r = PyFloat_AsDouble(obj.ptr());
    if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

}  // namespace zorv
