/*
 * Builds the `dedup` extension module. It registers error translators and the block iterator,
 * exposes `_blocks`, and creates DedupStore as a non-frozen record class whose methods are the C++
 * accounting functions. The record has four fields: block_size, defaulting to kDefaultBlockSize,
 * and three dicts, each made fresh per instance.
 */
#include "common/module_init.hpp"

#include "common/errors.hpp"
#include "common/pyutil.hpp"
#include "dedup/accounting.hpp"
#include "dedup/block_views.hpp"

namespace py = pybind11;
using namespace zorv;
using namespace zorv::dedup;

static const char* kModuleDoc =
    "Content-addressed weight deduplication across tenants.\n"
    "\n"
    "Many tenants each hold a model whose bytes are mostly one shared base. Every\n"
    "tensor's C-contiguous bytes are cut into blocks of at most block_size bytes\n"
    "(the last block of a tensor may be short; a block never spans two tensors)\n"
    "and each block is named by the SHA-256 digest of its bytes. A store that keeps\n"
    "every distinct block once pays for the shared base once and for each tenant\n"
    "only the blocks in which it differs (its delta or adapter), the way\n"
    "copy-on-write pages share memory. Only digests and sizes are kept here, never\n"
    "block bytes.\n"
    "\n"
    "naive bytes:   the sum over tenants of all their block bytes (every tenant\n"
    "               holding a full copy).\n"
    "deduped bytes: the bytes of the set of unique blocks.\n";

// Wraps a function taking only self as a method for the record's namespace.
template <class F>
static py::object self_method(F&& f, const char* name, const char* doc) {
    return method(py::cpp_function(std::forward<F>(f), py::name(name), py::arg("self"), doc));
}

PYBIND11_MODULE(dedup, m) {
    py::options options;
    // Automatic signatures are off; each docstring opens with its own "name(args)\n--\n\n" line,
    // the form CPython reads as a text signature.
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    register_error_translators(m);
    register_block_views(m);

    py::object dataclasses = py::module_::import("dataclasses");
    py::object builtins = py::module_::import("builtins");

    m.def("_blocks", &blocks, py::arg("buf"), py::arg("block"),
          "_blocks(buf, block)\n--\n\nYield fixed-size byte blocks (last may be short).");

    py::dict ns;
    ns["add_tensor_bytes"] = method(py::cpp_function(&add_tensor_bytes, py::name("add_tensor_bytes"),
                                                     py::arg("self"), py::arg("tenant"), py::arg("data"),
                                                     "add_tensor_bytes(self, tenant, data)\n--\n\n"));
    ns["add_state_dict"] = method(py::cpp_function(&add_state_dict, py::name("add_state_dict"), py::arg("self"),
                                                   py::arg("tenant"), py::arg("sd"),
                                                   "add_state_dict(self, tenant, sd)\n--\n\n"));
    ns["naive_bytes"] = self_method(&naive_bytes, "naive_bytes", "naive_bytes(self)\n--\n\n");
    ns["deduped_bytes"] = self_method(&deduped_bytes, "deduped_bytes", "deduped_bytes(self)\n--\n\n");
    ns["dedup_ratio"] = self_method(&dedup_ratio, "dedup_ratio", "dedup_ratio(self)\n--\n\n");
    ns["shared_fraction"] = self_method(&shared_fraction, "shared_fraction",
                                        "shared_fraction(self)\n--\n\nFraction of naive bytes eliminated by sharing.");
    ns["summary"] = self_method(&summary, "summary", "summary(self)\n--\n\n");

    py::object dict_type = builtins.attr("dict");
    // default_factory gives each instance its own dict instead of one shared default.
    auto new_map = [&]() { return dataclasses.attr("field")(py::arg("default_factory") = dict_type); };
    py::list fields;
    fields.append(py::make_tuple("block_size", builtins.attr("int"),
                                 dataclasses.attr("field")(py::arg("default") = kDefaultBlockSize)));
    fields.append(py::make_tuple("unique", dict_type, new_map()));
    fields.append(py::make_tuple("tenants", dict_type, new_map()));
    fields.append(py::make_tuple("_tenant_bytes", dict_type, new_map()));
    // Not frozen, so block_size can be reassigned later; add_bytes rereads it on every add.
    m.attr("DedupStore") = make_record(m, "DedupStore", fields, ns, /*frozen=*/false,
                                       "Global content-addressed block store shared across tenants.");
}
