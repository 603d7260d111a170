/*
 * Builds the deltalib extension module. It binds corelith's compression names onto itself,
 * registers _nbytes and reconstruction_error, and assembles the CompressedDelta and ModelLibrary
 * records from field lists and method namespaces whose bodies are the library functions. Those
 * functions look the bound names up on this module at every call, so anything rebound here after
 * import is what they use. The corelith import must come before ModelLibrary's fields, because the
 * default for the method field is read from CompressionMethod.
 */
#include "common/module_init.hpp"

#include "common/errors.hpp"
#include "common/pyutil.hpp"
#include "deltalib/library.hpp"

namespace py = pybind11;
using namespace zorv;
using namespace zorv::deltalib;

static const char* kModuleDoc =
    "Base + compressed-delta model library.\n"
    "\n"
    "The core quendrel-zorv idea: a user runs many fine-tunes of the same base\n"
    "model. The base is stored once and each fine-tune as a compressed delta from\n"
    "the base, so that for every tensor name\n"
    "\n"
    "    finetuned[name]  \u2248  base[name] + decompress(delta_compressed[name])\n"
    "\n"
    "A model is a state dict of numpy arrays (name -> array); weights of other\n"
    "frameworks work once converted to numpy.\n";

// `from quendrel_zorv.corelith import name`, with the interpreter's own error text.
static py::object import_from(py::module_& source, const char* name) {
    // A missing name raises ImportError with the message a from-import would give, not
    // AttributeError.
    if (!py::hasattr(source, name))
        throw py::import_error(std::string("cannot import name '") + name + "' from 'quendrel_zorv.corelith'");
    return source.attr(name);
}

PYBIND11_MODULE(deltalib, m) {
    py::options options;
    // Pybind11's generated signatures are turned off. Each docstring instead starts with its own
    // name(args) line followed by --, the form the interpreter reads as the text signature.
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    register_error_translators(m);

    py::module_ dataclasses = py::module_::import("dataclasses");
    // Imported only so that a missing numpy fails this import rather than the first call.
    py::module_::import("numpy");
    py::module_ corelith = py::module_::import("quendrel_zorv.corelith");
    // These five become module attributes; add_finetune and reconstruct call compress, decompress
    // and svd_compress_energy through them.
    for (const char* name : {"CompressionMethod", "CompressedTensor", "compress", "decompress", "svd_compress_energy"})
        m.attr(name) = import_from(corelith, name);

    // Registered as a module attribute because base_bytes and naive_bytes reach it as the module's
    // _nbytes.
    m.def("_nbytes", &nbytes, py::arg("sd"), "_nbytes(sd)\n--\n\n");

    py::module_ builtins = py::module_::import("builtins");
    py::object str_type = builtins.attr("str");
    py::object dict_type = builtins.attr("dict");
    py::object int_type = builtins.attr("int");
    py::object field = dataclasses.attr("field");

    py::dict delta_ns;
    delta_ns["stored_bytes"] = method(
        py::cpp_function(&delta_stored_bytes, py::name("stored_bytes"), py::arg("self"), "stored_bytes(self)\n--\n\n"));
    py::list delta_fields;
    // The field order matches the keywords add_finetune passes when it builds a record.
    delta_fields.append(py::make_tuple("model_id", str_type));
    delta_fields.append(py::make_tuple("tensors", dict_type));
    delta_fields.append(py::make_tuple("base_id", str_type));
    m.attr("CompressedDelta") = make_record(m, "CompressedDelta", delta_fields, delta_ns, /*frozen=*/false,
                                            "One fine-tune stored as compressed per-tensor deltas from the base.");

    py::dict lib_ns;
    lib_ns["add_finetune"] = method(py::cpp_function(&add_finetune, py::name("add_finetune"), py::arg("self"),
                                                     py::arg("model_id"), py::arg("finetuned"),
                                                     "add_finetune(self, model_id, finetuned)\n--\n\n"
                                                     "Store a fine-tune as a compressed delta from the base."));
    lib_ns["reconstruct"] = method(py::cpp_function(&reconstruct, py::name("reconstruct"), py::arg("self"),
                                                    py::arg("model_id"), "reconstruct(self, model_id)\n--\n\n"));
    lib_ns["base_bytes"] =
        method(py::cpp_function(&base_bytes, py::name("base_bytes"), py::arg("self"), "base_bytes(self)\n--\n\n"));
    lib_ns["naive_bytes"] = method(py::cpp_function(&naive_bytes, py::name("naive_bytes"), py::arg("self"),
                                                    py::arg("finetunes"),
                                                    "naive_bytes(self, finetunes)\n--\n\n"
                                                    "Bytes if every fine-tune were stored as a full dense model."));
    lib_ns["stored_bytes"] =
        method(py::cpp_function(&library_stored_bytes, py::name("stored_bytes"), py::arg("self"),
                                "stored_bytes(self)\n--\n\nBase (once) + all compressed deltas."));
    lib_ns["summary"] = method(py::cpp_function(&summary, py::name("summary"), py::arg("self"), py::arg("finetunes"),
                                                "summary(self, finetunes)\n--\n\n"));
    py::object method_type = m.attr("CompressionMethod");
    py::list lib_fields;
    lib_fields.append(py::make_tuple("base_id", str_type));
    lib_fields.append(py::make_tuple("base", dict_type));
    // A default_factory gives each library its own deltas dict; dataclasses refuse a plain dict as
    // a default.
    lib_fields.append(py::make_tuple("deltas", dict_type, field(py::arg("default_factory") = dict_type)));
    // The default method is CompressionMethod.TENSOR_TRAIN, which add_finetune uses only while
    // energy is None.
    lib_fields.append(py::make_tuple("method", method_type,
                                     field(py::arg("default") = method_type.attr("TENSOR_TRAIN"))));
    // The fields with defaults follow base_id and base, as dataclasses require; max_rank defaults
    // to 8.
    lib_fields.append(py::make_tuple("max_rank", int_type, field(py::arg("default") = 8)));
    // Optional[float] with None as the default; any other value sends tensors of two or more
    // dimensions through svd_compress_energy.
    lib_fields.append(py::make_tuple("energy", py::module_::import("typing").attr("Optional")[builtins.attr("float")],
                                     field(py::arg("default") = py::none())));
    m.attr("ModelLibrary") =
        make_record(m, "ModelLibrary", lib_fields, lib_ns, /*frozen=*/false, "One base model + many compressed fine-tune deltas.");

    m.def("reconstruction_error", &reconstruction_error, py::arg("a"), py::arg("b"),
          "reconstruction_error(a, b)\n--\n\nRelative Frobenius error between two state_dicts.");
}
