/*
 * Builds Python classes and values from C++ through the interpreter's own modules: method and
 * property wrap pybind11 callables, make_record and make_text_enum stamp the extension's module
 * name on the classes they create, and the rest move array bytes and file-system paths between
 * Python and C++.
 */
#include "common/pyutil.hpp"

namespace zorv {

py::object method(py::cpp_function f) {
    // A bare builtin function does not bind self when fetched through an instance; the
    // instancemethod wrapper does.
    PyObject* m = PyInstanceMethod_New(f.ptr());
    if (m == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

py::object property(py::cpp_function fget, const char* doc) {
    py::object prop = py::module_::import("builtins").attr("property");
    // doc is property's fourth positional argument, after fget, fset and fdel.
    if (doc) return prop(fget, py::none(), py::none(), doc);
    return prop(fget);
}

py::object make_record(py::module_& m, const char* name, py::list fields, py::dict ns, bool frozen,
                       const char* doc) {
    py::object dataclasses = py::module_::import("dataclasses");
    const std::string module_name = py::str(m.attr("__name__"));
    ns["__module__"] = module_name;
    ns["__qualname__"] = name;
    if (doc) ns["__doc__"] = doc;
    py::object cls = dataclasses.attr("make_dataclass")(name, fields, py::arg("namespace") = ns,
                                                        py::arg("frozen") = frozen);
    // Set again on the created class, so these values stand whatever make_dataclass itself
    // assigned.
    cls.attr("__module__") = module_name;
    cls.attr("__qualname__") = name;
    if (doc) cls.attr("__doc__") = doc;
    return cls;
}

py::object make_text_enum(py::module_& m, const char* name, py::list members) {
    py::object enum_mod = py::module_::import("enum");
    const std::string module_name = py::str(m.attr("__name__"));
    py::object cls = enum_mod.attr("Enum")(name, members, py::arg("module") = module_name,
                                           py::arg("qualname") = name, py::arg("type") = py::module_::import("builtins").attr("str"));
    // str.__format__ of the value: "svd", not "CompressionMethod.SVD", on 3.11+ too.
    cls.attr("__format__") = method(py::cpp_function([](py::object self, py::object spec) {
        return py::str(self.attr("value")).attr("__format__")(spec);
    }));
    return cls;
}

ArrayBytes array_bytes(py::handle arr) {
    ArrayBytes out;
    out.owner = py::reinterpret_borrow<py::object>(arr);
    py::dict iface = arr.attr("__array_interface__");
    py::tuple data = iface["data"];
    // The address comes from the interface's data tuple and the length from nbytes; the array must
    // already be C-contiguous, which is not checked here.
    out.data = reinterpret_cast<const uint8_t*>(data[0].cast<uintptr_t>());
    out.size = arr.attr("nbytes").cast<size_t>();
    return out;
}

std::string fs_path(py::handle pathlike) {
    py::object os = py::module_::import("os");
    py::bytes b = os.attr("fsencode")(os.attr("fspath")(pathlike));
    return std::string(b);
}

py::str fs_text(const std::string& path) {
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

}  // namespace zorv
