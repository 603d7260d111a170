// Python-level helpers of the agent. Its standard modules (os, platform,
// shutil, subprocess, json, Path), ModelVault and its sibling functions are
// reached through the module object, looked up at every call, so callers and
// tests can replace any of them.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace zorv::agent {
namespace py = pybind11;

// quendrel_zorv.agent as the interpreter holds it now.
py::module_ agent_module();

// Python truth value of an object (its __bool__ / __len__), errors propagating.
bool truthy(py::handle obj);

// a <op> b with Python's comparison (op: Py_EQ, Py_GT, Py_GE, Py_LE, ...).
bool compare(py::handle a, py::handle b, int op);

// a - b and a // b with Python's arithmetic.
py::object subtract(py::handle a, py::handle b);
py::object floor_divide(py::handle a, py::handle b);

// int(v) with Python's conversion.
py::int_ as_int(py::handle v);

// Runs body(); an ordinary error (Exception, not an interrupt or an exit
// request) raised in it gives fallback() instead.
template <class Body, class Fallback>
py::object on_ordinary_error(Body&& body, Fallback&& fallback) {
    try {
        return std::forward<Body>(body)();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (py::builtin_exception&) {
    }
    return std::forward<Fallback>(fallback)();
}

}  // namespace zorv::agent
