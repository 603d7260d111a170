// DedupStore's methods: counting tenants' blocks and the figures drawn from them.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv::dedup {
namespace py = pybind11;

constexpr long long kDefaultBlockSize = 1048576;

void add_tensor_bytes(py::object self, py::object tenant, py::object data);
void add_state_dict(py::object self, py::object tenant, py::object sd);
py::object naive_bytes(py::object self);
py::object deduped_bytes(py::object self);
py::object dedup_ratio(py::object self);
py::object shared_fraction(py::object self);
py::dict summary(py::object self);

}  // namespace zorv::dedup
