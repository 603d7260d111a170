#include "hubport/checkpoint.hpp"

#include "common/context.hpp"
#include "common/fileio.hpp"
#include "common/imports.hpp"
#include "common/pyutil.hpp"
#include "hubport/hub_cache.hpp"

#include <cerrno>

namespace zorv {
namespace hubport {

py::list shard_files(py::object model_dir) {
    py::object found = model_dir.attr("glob")("*.safetensors");
    py::list shards = py::module_::import("builtins").attr("sorted")(found);
    if (shards.empty()) {
        // FileNotFoundError(message) as the interpreter builds it: no errno, no file name.
        PyErr_SetObject(PyExc_FileNotFoundError, (py::str("No .safetensors in ") + py::str(model_dir)).ptr());
        throw py::error_already_set();
    }
    return shards;
}

py::int_ model_disk_bytes(py::object model_dir) {
    py::list shards = this_module().attr("_shard_files")(model_dir);
    std::vector<std::string> paths;
    for (py::handle shard : shards) paths.push_back(fs_path(shard));
    uint64_t total = 0;
    {
        py::gil_scoped_release release;
        for (const std::string& path : paths) total += file_size(path);  // follows links
    }
    return py::int_(total);
}

// Reads every tensor of one shard through the numpy backend into `out`, one
// tensor at a time, converting without a copy when the type already matches.
// The shard is closed when this returns or throws.
static void read_shard_numpy(py::handle safe_open, py::handle shard, py::handle dtype, py::dict& out) {
    py::object reader_cm = safe_open(py::str(shard), py::arg("framework") = "np");
    with_context(reader_cm, [&](py::object reader) {
        for (py::handle name : reader.attr("keys")()) {
            py::object tensor = reader.attr("get_tensor")(name);
            out[name] = tensor.attr("astype")(dtype, py::arg("copy") = false);
        }
    });
}

py::dict load_state_dict_numpy(py::object model_dir, py::object dtype) {
    py::object safe_open = import_from("safetensors", "safe_open");
    py::dict state_dict;
    py::list shards = this_module().attr("_shard_files")(model_dir);
    for (py::handle shard : shards) read_shard_numpy(safe_open, shard, dtype, state_dict);
    return state_dict;
}

py::dict bf16_safe_load(py::object shard, py::object dtype) {
    py::object torch = import_module("torch");
    py::object load_file = import_from("safetensors.torch", "load_file");
    py::object tensors = load_file(py::str(shard));
    py::object float32 = torch.attr("float32");
    py::dict state_dict;
    for (py::handle item : tensors.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object widened = pair[1].attr("to")(float32).attr("numpy")();
        state_dict[pair[0]] = widened.attr("astype")(dtype, py::arg("copy") = false);
    }
    return state_dict;
}

py::dict load_state_dict_numpy_safe(py::object model_dir, py::object dtype) {
    py::dict state_dict;
    py::module_ mod = this_module();
    py::list shards = mod.attr("_shard_files")(model_dir);
    for (py::handle shard : shards) {
        try {
            py::object safe_open = import_from("safetensors", "safe_open");
            read_shard_numpy(safe_open, shard, dtype, state_dict);
            continue;
        } catch (py::error_already_set& numpy_error) {
            // Interrupts and exit requests are not a reason to try another reader.
            if (!numpy_error.matches(PyExc_Exception)) throw;
            // The torch backend reads what the numpy one refuses (bfloat16 above
            // all); its own failure keeps this one as its context.
            HandlingError handling(numpy_error);
            py::dict widened = mod.attr("_bf16_safe_load")(shard, dtype);
            for (auto item : widened) state_dict[item.first] = item.second;
        }
    }
    return state_dict;
}

}  // namespace hubport
}  // namespace zorv
