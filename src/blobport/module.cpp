/*
 * Defines the Python extension module blobport. At import it stores json, os, Path and numpy as
 * module attributes, which the functions read through the module at call time. It also fixes the
 * Ollama models directory once. The Ollama, LM Studio and GGUF functions are then exposed, each
 * with a text signature heading its docstring. A failed import of json, os, pathlib or numpy makes
 * importing blobport fail.
 */
#include "common/module_init.hpp"

#include "blobport/gguf_tensors.hpp"
#include "blobport/lmstudio.hpp"
#include "blobport/ollama.hpp"
#include "common/errors.hpp"

#include <string>

namespace py = pybind11;
using namespace zorv;
using namespace zorv::blobport;

// Built at load so the install hint text appears in the docstring exactly as the GGUF loader
// raises it.
static std::string module_doc() {
    return std::string(
               "Import models installed by Ollama or LM Studio: find their GGUF files and load\n"
               "GGUF tensors into the vault.\n"
               "\n"
               "Quantized tensors are stored as raw uint8 bytes, so block-level deduplication\n"
               "still finds identical base weights across fine-tunes of the same model.\n"
               "\n"
               "Requires: ") +
           kInstallHint + "\n";
}

PYBIND11_MODULE(blobport, m) {
    py::options options;
    // Keeps pybind11 from writing its own signature line, so the hand-written "name(args)\n--\n\n"
    // prefix serves as __text_signature__.
    options.disable_function_signatures();
    m.doc() = module_doc();
    register_error_translators(m);

    // Functions reach these through the module, so replacing blobport.os or blobport.Path, for
    // example, changes how lmstudio_home finds its directory.
    m.attr("json") = py::module_::import("json");
    py::module_ os = py::module_::import("os");
    m.attr("os") = os;
    py::object Path = py::module_::import("pathlib").attr("Path");
    m.attr("Path") = Path;
    m.attr("np") = py::module_::import("numpy");

    // The only values taken from the environment at load: OLLAMA_MODELS when
    // present (an empty value too: it names the working directory), else the
    // home default.
    py::object ollama_default = Path.attr("home")().attr("__truediv__")(".ollama").attr("__truediv__")("models");
    m.attr("_OLLAMA_DEFAULT") = ollama_default;
    py::object environ = os.attr("environ");
    // Later changes to the environment are not seen, since the Ollama functions read this
    // attribute. Assigning blobport.OLLAMA_HOME redirects them.
    m.attr("OLLAMA_HOME") = environ.contains("OLLAMA_MODELS") ? Path(environ["OLLAMA_MODELS"])
                                                                : Path(py::str(ollama_default));

    m.def("list_ollama_models", &list_ollama_models,
          "list_ollama_models()\n--\n\n"
          "Return [{name, size_bytes}] for each model installed by Ollama.");
    m.def("find_ollama_blob", &find_ollama_blob, py::arg("model_name"),
          "find_ollama_blob(model_name)\n--\n\n"
          "Resolve an Ollama model name to its GGUF blob path on disk.\n"
          "\n"
          "Examples:\n"
          "    find_ollama_blob(\"llama3\")          # tag defaults to latest\n"
          "    find_ollama_blob(\"llama3:latest\")\n"
          "    find_ollama_blob(\"llama3:8b-instruct-q4_0\")\n");
    // Only a signature line; the function is the hook through which the LM Studio listing and
    // lookup find their directory.
    m.def("_lmstudio_home", &lmstudio_home, "_lmstudio_home()\n--\n\n");
    m.def("list_lmstudio_models", &list_lmstudio_models,
          "list_lmstudio_models()\n--\n\n"
          "Return [{name, path, size_bytes}] for every GGUF file below the LM Studio models directory.");
    m.def("find_lmstudio_model", &find_lmstudio_model, py::arg("name"),
          "find_lmstudio_model(name)\n--\n\n"
          "Resolve a path relative to the LM Studio models directory, or part of a model's\n"
          "file name, to exactly one GGUF file.");
    // The docstring carries the same install hint as the import error raised when gguf is missing.
    m.def("load_gguf_tensors", &load_gguf_tensors, py::arg("gguf_path"),
          (std::string("load_gguf_tensors(gguf_path)\n--\n\n"
                       "Read a GGUF file and return {tensor_name: numpy_array}.\n"
                       "\n"
                       "Float tensors (f32, f16, bf16) keep their dtype. Quantized tensors (q4, q8, ...)\n"
                       "are returned as raw uint8 bytes, which the vault stores unchanged, so\n"
                       "reconstruction is byte-exact.\n"
                       "\n"
                       "Requires: ") +
           kInstallHint + "\n")
              .c_str());
}
