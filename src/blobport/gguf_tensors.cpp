#include "blobport/gguf_tensors.hpp"

#include "blobport/paths.hpp"
#include "common/imports.hpp"

namespace zorv::blobport {

const char* const kInstallHint = "pip install 'quendrel-zorv[ollama]'";

namespace {

// `from gguf import GGUFReader`; a failed import becomes the install hint,
// raised as if inside the handler of the original error: that error stays its
// __context__, and no __cause__ is set.
py::object gguf_reader_class() {
    try {
        return import_from("gguf", "GGUFReader");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        py::object hint = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
            std::string("gguf package required. Install with:\n  ") + kInstallHint);
        PyException_SetContext(hint.ptr(), e.value().inc_ref().ptr());
        // PyErr_Restore, not PyErr_SetObject: the latter would replace the
        // context with whatever exception the caller happens to be handling.
        Py_INCREF(PyExc_ImportError);
        PyErr_Restore(PyExc_ImportError, hint.release().ptr(), nullptr);
        throw py::error_already_set();
    }
}

}  // namespace

py::dict load_gguf_tensors(py::object gguf_path) {
    py::object reader_class = gguf_reader_class();
    py::object reader = reader_class(py::str(gguf_path), py::arg("mode") = "r");
    py::object uint8 = this_module().attr("np").attr("uint8");
    py::dict state_dict;
    for (py::handle tensor : reader.attr("tensors")) {
        py::object data = tensor.attr("data");
        if (!py::str(data.attr("dtype").attr("kind")).equal(py::str("f"))) data = data.attr("view")(uint8);
        state_dict[tensor.attr("name")] = data;
    }
    return state_dict;
}

}  // namespace zorv::blobport
