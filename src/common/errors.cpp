#include "common/errors.hpp"

#include <cerrno>

namespace zorv {

void raise_os_error(int err, const std::string& path) {
    // Decode the path as os.fsdecode does, so the filename reads as the caller's text.
    PyObject* name = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (name == nullptr) throw py::error_already_set();
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    Py_DECREF(name);
    throw py::error_already_set();
}

void register_error_translators(py::module_& m) {
    (void)m;
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const OsError& e) {
            PyObject* name =
                PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size()));
            if (name == nullptr) return;  // the decoding error is already set
            errno = e.err;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
            Py_DECREF(name);
        }
    });
}

}  // namespace zorv
