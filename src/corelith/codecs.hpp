// The codecs and the dispatch, each taking Python objects exactly as the
// module's functions receive them.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv::corelith {
namespace py = pybind11;

// Mode-n unfolding, its inverse and the n-mode product.
py::object unfold(py::object tensor, py::object mode);
py::object fold(py::object matrix, py::object mode, py::object shape);
py::object mode_dot(py::object tensor, py::object matrix, py::object mode);

py::object tucker_compress(py::object tensor, py::object rank_ratio, py::object min_rank);
py::object tucker_decompress(py::object compressed);

py::object tt_compress(py::object tensor, py::object max_rank);
py::object tt_decompress(py::object compressed);

py::object svd_compress(py::object tensor, py::object rank_ratio, py::object min_rank);
py::object svd_compress_energy(py::object tensor, py::object energy, py::object min_rank, py::object max_rank);
py::object svd_decompress(py::object compressed);

py::object compress(py::object tensor, py::object method, py::object rank_ratio, py::object max_rank);
py::object decompress(py::object compressed);

}  // namespace zorv::corelith
