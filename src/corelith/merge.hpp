// Merging atoms: their dense forms joined along an axis or averaged with
// weights, optionally compressed again.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv::corelith {
namespace py = pybind11;

py::object compressed_concat(py::object atoms, py::object axis, py::object recompress_method,
                             py::object recompress_rank_ratio, py::object recompress_max_rank);
py::object compressed_weighted_mean(py::object atoms, py::object weights, py::object recompress_method,
                                    py::object recompress_rank_ratio, py::object recompress_max_rank);

}  // namespace zorv::corelith
