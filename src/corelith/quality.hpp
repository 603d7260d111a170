// Measuring a round trip and advising on a method: the relative error of a
// reconstruction, the timed compress/decompress report, and the shape rule.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv::corelith {
namespace py = pybind11;

py::object relative_frobenius_error(py::object original, py::object approx);
py::object roundtrip_report(py::object tensor, py::object method, py::object rank_ratio, py::object max_rank);
py::object suggest_method(py::object tensor_shape);

}  // namespace zorv::corelith
