// Where the hub client keeps its cache, and snapshots of hub repositories.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv {
namespace hubport {
namespace py = pybind11;

// The module object itself: os, Path and np are looked up on it at every call,
// so callers and tests can replace them.
py::module_ this_module();

void ensure_cache(py::object cache_dir);
py::object snapshot(py::object repo_id);

}  // namespace hubport
}  // namespace zorv
