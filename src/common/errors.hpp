// Errors raised from C++ that must reach Python as the interpreter's own types.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

namespace zorv {
namespace py = pybind11;

// A failed system call, thrown where the GIL may be released and turned into
// the matching OSError subclass (FileNotFoundError, FileExistsError, ...) with
// errno and file name once it reaches Python.
struct OsError : std::exception {
    int err;
    std::string path;  // file-system bytes of the path, as given to the call
    OsError(int e, std::string p) : err(e), path(std::move(p)) {}
    const char* what() const noexcept override { return "OS error"; }
};

// Raises the OSError subclass for errno `err` with `path` as its filename.
[[noreturn]] void raise_os_error(int err, const std::string& path);

// Registers the translator for OsError; call once in every module's init.
void register_error_translators(py::module_& m);

}  // namespace zorv
