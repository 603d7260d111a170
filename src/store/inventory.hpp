// ModelVault's read side and housekeeping: listings, byte counts, garbage
// collection and the deduplication and deployment figures.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv::store {
namespace py = pybind11;

// list_models, physical_bytes, logical_bytes, referenced_hashes, gc.
void define_inventory_methods(py::dict& ns);
// stats, param_counts, deployment_stats.
void define_statistics_methods(py::dict& ns);

}  // namespace zorv::store
