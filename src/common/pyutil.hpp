// Python semantics built from Python's own machinery: data records from the
// dataclasses module, text enumerations from enum, methods and properties from
// C++ callables, and the raw bytes of numpy arrays.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorv {
namespace py = pybind11;

// A C++ callable that binds `self` when placed in a class namespace.
py::object method(py::cpp_function f);

// property(fget) around a C++ getter taking self.
py::object property(py::cpp_function fget, const char* doc = nullptr);

// dataclasses.make_dataclass with the record's module, qualified name and doc
// set so that it prints and pickles as <module>.<name>.
// fields: list of (name, type) or (name, type, dataclasses.field(...)).
py::object make_record(py::module_& m, const char* name, py::list fields, py::dict ns, bool frozen,
                       const char* doc);

// A (str, Enum) class from (NAME, value) pairs, formatting as its values on every
// Python version.
py::object make_text_enum(py::module_& m, const char* name, py::list members);

// The contiguous bytes of a C-contiguous numpy array, read through its array
// interface (works for every fixed-size dtype, datetime64 included). Holds a
// reference to the array so `data` stays valid while the view lives.
struct ArrayBytes {
    py::object owner;
    const uint8_t* data = nullptr;
    size_t size = 0;
};
ArrayBytes array_bytes(py::handle c_contiguous_array);

// os.fsencode(os.fspath(p)) as a std::string, for system calls.
std::string fs_path(py::handle pathlike);

// The text of a file-system path, as os.fsdecode gives it.
py::str fs_text(const std::string& path);

}  // namespace zorv
