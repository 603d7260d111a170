// The delta library: one base state dict plus fine-tunes kept as compressed
// per-tensor deltas, their byte accounting and the reconstruction error.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv::deltalib {
namespace py = pybind11;

py::object add_finetune(py::object self, py::object model_id, py::object finetuned);
py::dict reconstruct(py::object self, py::object model_id);
py::int_ delta_stored_bytes(py::object self);

py::int_ nbytes(py::object sd);
py::int_ base_bytes(py::object self);
py::int_ naive_bytes(py::object self, py::object finetunes);
py::int_ library_stored_bytes(py::object self);
py::dict summary(py::object self, py::object finetunes);
double reconstruction_error(py::object a, py::object b);

}  // namespace zorv::deltalib
