// Safetensors checkpoints: the shards of a model folder, their size on disk,
// and state dicts read from them tensor by tensor.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv {
namespace hubport {
namespace py = pybind11;

py::list shard_files(py::object model_dir);
py::int_ model_disk_bytes(py::object model_dir);
py::dict load_state_dict_numpy(py::object model_dir, py::object dtype);
py::dict bf16_safe_load(py::object shard, py::object dtype);
py::dict load_state_dict_numpy_safe(py::object model_dir, py::object dtype);

}  // namespace hubport
}  // namespace zorv
