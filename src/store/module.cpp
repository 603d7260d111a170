/*
 * Builds the store extension module, whose public type ModelVault is a record class created at
 * import time from a namespace of C++ functions. The methods come from vault.cpp and
 * inventory.cpp. make_record then joins them with two fields: root, typed as Path, and block_size,
 * an int with kDefaultBlockSize as its dataclasses default. Generated pybind11 signatures are
 * turned off, so each docstring opens with its own name(args) line followed by --, the form Python
 * reads as a text signature.
 */
#include "common/module_init.hpp"

#include "common/errors.hpp"
#include "common/owned_buffer.hpp"
#include "common/pyutil.hpp"
#include "store/inventory.hpp"
#include "store/vault.hpp"

namespace py = pybind11;
using namespace zorv;
using namespace zorv::store;

static const char* kModuleDoc =
    "Disk-backed content-addressed model vault \u2014 the ZORV storage product.\n"
    "\n"
    "The persistent counterpart of the in-memory deduplication accounting in\n"
    "quendrel_zorv.dedup, which cuts blocks by the same rule. Every tensor's\n"
    "C-contiguous bytes are cut into blocks of at most block_size bytes; each\n"
    "distinct block is written once under blocks/<sha256>, and each model gets\n"
    "one JSON manifest under manifests/ listing its tensors and their block\n"
    "digests. A base and its fine-tunes, or tenants holding the same weights,\n"
    "share every identical block, and every model loads back byte-exact.\n";

PYBIND11_MODULE(store, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    // Translators and the owned buffer type are registered before any function that may need them
    // is defined.
    register_error_translators(m);
    register_owned_buffer(m);

    // Python types are fetched here so the field declarations refer to the real Path and int.
    py::object dataclasses = py::module_::import("dataclasses");
    py::object Path = py::module_::import("pathlib").attr("Path");
    py::object int_type = py::module_::import("builtins").attr("int");

    py::dict ns;
    ns["__post_init__"] = method(py::cpp_function(&post_init, py::name("__post_init__"), py::arg("self")));
    ns["_block_path"] = method(py::cpp_function(&block_path, py::name("_block_path"), py::arg("self"), py::arg("h"),
                                                "_block_path(self, h)\n--\n\n"));
    ns["_manifest_path"] = method(py::cpp_function(&manifest_path, py::name("_manifest_path"), py::arg("self"),
                                                   py::arg("model_id"), "_manifest_path(self, model_id)\n--\n\n"));
    ns["_put_block"] = method(py::cpp_function(&put_block, py::name("_put_block"), py::arg("self"), py::arg("blk"),
                                               "_put_block(self, blk)\n--\n\n"));
    ns["add_model"] = method(py::cpp_function(
        &add_model, py::name("add_model"), py::arg("self"), py::arg("model_id"), py::arg("state_dict"),
        py::arg("kind") = "base", py::arg("base") = py::none(),
        "add_model(self, model_id, state_dict, kind='base', base=None)\n--\n\n"
        "Store a state_dict as content-addressed blocks + a manifest.\n"
        "\n"
        "kind is \"base\" or \"adapter\"; base is the id of the base model an adapter attaches to.\n"));
    ns["load_model"] = method(py::cpp_function(&load_model, py::name("load_model"), py::arg("self"),
                                               py::arg("model_id"),
                                               "load_model(self, model_id)\n--\n\n"
                                               "Reconstruct a stored model's state_dict, byte-exact."));
    define_inventory_methods(ns);
    // Registered between the inventory and statistics groups; removal deletes only the manifest,
    // leaving its blocks for gc.
    ns["remove_model"] = method(py::cpp_function(&remove_model, py::name("remove_model"), py::arg("self"),
                                                 py::arg("model_id"), "remove_model(self, model_id)\n--\n\n"));
    define_statistics_methods(ns);

    py::list fields;
    // Declared as Path, though __post_init__ accepts str or any os.PathLike and converts it.
    fields.append(py::make_tuple("root", Path));
    fields.append(py::make_tuple("block_size", int_type,
                                 dataclasses.attr("field")(py::arg("default") = kDefaultBlockSize)));
    // frozen is false because __post_init__ assigns root and block_size on the instance.
    m.attr("ModelVault") = make_record(m, "ModelVault", fields, ns, /*frozen=*/false, nullptr);
}
