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

// A manifest's block entry as a digest. Anything but 64 lowercase hex digits
// marks the manifest as damaged: a ValueError naming `owner` (the model) and the
// entry, since such a name could reach outside the block folder or stand in
// for the digest the model really uses.
std::string manifest_digest(py::handle entry, const std::string& owner);
bool is_digest_entry(py::handle entry);
[[noreturn]] void raise_bad_digest(py::handle entry, const std::string& owner);

}  // namespace zorv::store
