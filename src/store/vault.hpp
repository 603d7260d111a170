// ModelVault's storage operations: block and manifest paths, writing blocks,
// storing, loading and removing models.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zorv::store {
namespace py = pybind11;

constexpr long long kDefaultBlockSize = 1048576;

void post_init(py::object self);
py::object block_path(py::object self, py::object h);
py::object manifest_path(py::object self, py::object model_id);
py::str put_block(py::object self, py::object blk);
py::dict add_model(py::object self, py::object model_id, py::object state_dict, py::object kind, py::object base);
py::dict load_model(py::object self, py::object model_id);
void remove_model(py::object self, py::object model_id);

// Reads and parses a manifest file (json.loads over its bytes).
py::object read_manifest(const std::string& path);

}  // namespace zorv::store
