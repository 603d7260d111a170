/*
 * Imports go through PyImport_ImportModule, so sys.modules is consulted first; import_from mirrors
 * `from module import name` by trying the attribute, then the submodule, and only then building
 * the interpreter's ImportError.
 */
#include "common/imports.hpp"

#include <string>

namespace zorv {

py::object import_module(const char* name) {
    PyObject* mod = PyImport_ImportModule(name);
    if (mod == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(mod);
}

py::object import_from(const char* module, const char* name) {
    py::object mod = import_module(module);
    if (py::hasattr(mod, name)) return mod.attr(name);
    const std::string sub = std::string(module) + "." + name;
    PyObject* submodule = PyImport_ImportModule(sub.c_str());
    if (submodule != nullptr) return py::reinterpret_steal<py::object>(submodule);
    // Only "no such submodule" becomes "cannot import name"; a submodule that
    // exists but fails to import keeps its own error.
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw py::error_already_set();
    // Fetching the error lets a ModuleNotFoundError for some other module, such as a dependency
    // the submodule itself lacks, be rethrown unchanged; only a missing `module.name` becomes the
    // ImportError.
    py::error_already_set missing;
    if (!py::str(sub).equal(missing.value().attr("name"))) throw missing;
    PyErr_Clear();
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
        "cannot import name '" + std::string(name) + "' from '" + module + "'", py::arg("name") = module);
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw py::error_already_set();
}

bool module_available(const char* name) {
    return !import_from("importlib.util", "find_spec")(name).is_none();
}

}  // namespace zorv
