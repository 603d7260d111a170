// Functions made in C++ that carry what Python functions carry: a name, a
// qualified name, a module, declared types as annotation texts in
// `__annotations__`, and an `inspect.signature` (which FastAPI reads too).
// Placed in a class namespace they bind `self` like Python functions do.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace zorv {
namespace py = pybind11;

struct Param {
    const char* name;
    py::object annotation;  // None: not annotated
};

struct Annotations {
    std::vector<Param> params;
    py::object returns;  // None: no return annotation
};

// Registers the callable type (module-local); call once in the module's init.
void register_annotated_function(py::module_& m);

// Wraps `f` (which takes the parameters in `ann.params`, `self` first for a
// method) in the callable type. `qualname` is "name" or "Class.name".
py::object annotated_function(py::module_& m, py::cpp_function f, const std::string& qualname,
                              const Annotations& ann, const char* doc = nullptr);

// Annotation text shorthand.
inline py::object ann(const char* text) { return py::str(text); }

}  // namespace zorv
