/*
 * Builds the hubport extension module. It binds os, Path and numpy onto itself and registers the
 * cache, snapshot, shard-listing, disk-size and loading functions. The functions look os, Path, np
 * and the underscored helpers up on this module at every call, so rebinding them here redirects
 * those calls.
 */
#include "common/module_init.hpp"

#include "common/errors.hpp"
#include "hubport/checkpoint.hpp"
#include "hubport/hub_cache.hpp"

namespace py = pybind11;
using namespace zorv;
using namespace zorv::hubport;

static const char* kModuleDoc =
    "Hugging Face checkpoints as numpy state dicts.\n"
    "\n"
    "Points the hub client's cache at a chosen directory, fetches a repository's\n"
    "weight, configuration and tokenizer files into it, and loads the safetensors\n"
    "shards of a local checkpoint folder into one state dict of float32 arrays\n"
    "(bfloat16 shards through the torch reader), ready for the vault and the\n"
    "delta library. The hub client, safetensors, torch, transformers and datasets\n"
    "are imported inside the calls that use them (optional extra `hub`).\n";

PYBIND11_MODULE(hubport, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    register_error_translators(m);

    // The libraries every call reaches through the module, so they can be replaced.
    m.attr("os") = py::module_::import("os");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    // Bound as np; the perplexity code reads np.asarray and np.exp from here.
    py::module_ np = py::module_::import("numpy");
    m.attr("np") = np;
    // float32 is the default dtype for both loaders.
    py::object float32 = np.attr("float32");

    m.def("ensure_cache", &ensure_cache, py::arg("cache_dir"),
          "ensure_cache(cache_dir)\n--\n\n"
          "Point the hub client's cache at cache_dir unless HF_HOME is already set.");
    m.def("snapshot", &snapshot, py::arg("repo_id"),
          "snapshot(repo_id)\n--\n\n"
          "Download (or reuse from the hub cache) a repository's weights, config and tokenizer files.");
    // The underscored helpers are still module attributes. The loaders and model_disk_bytes list
    // shards through _shard_files, and the safe loader falls back to _bf16_safe_load.
    m.def("_shard_files", &shard_files, py::arg("model_dir"), "_shard_files(model_dir)\n--\n\n");
    m.def("model_disk_bytes", &model_disk_bytes, py::arg("model_dir"),
          "model_disk_bytes(model_dir)\n--\n\n"
          "Bytes the checkpoint's safetensors shards take on disk.");
    // Without the -- marker, this docstring is not read as a text signature.
    m.def("load_state_dict_numpy", &load_state_dict_numpy, py::arg("model_dir"), py::arg("dtype") = float32,
          "load_state_dict_numpy(model_dir, dtype=numpy.float32)\n\n"
          "Load every safetensors shard of model_dir into one state dict of dtype arrays.");
    m.def("_bf16_safe_load", &bf16_safe_load, py::arg("shard"), py::arg("dtype"),
          "_bf16_safe_load(shard, dtype)\n--\n\n");
    m.def("load_state_dict_numpy_safe", &load_state_dict_numpy_safe, py::arg("model_dir"),
          py::arg("dtype") = float32,
          "load_state_dict_numpy_safe(model_dir, dtype=numpy.float32)\n\n"
          "As load_state_dict_numpy, reading through torch the shards numpy refuses (bfloat16).");
}
