// The method enumeration and the two frozen records every codec shares.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv::corelith {
namespace py = pybind11;

py::object define_compression_method(py::module_& m);
py::object define_compressed_tensor(py::module_& m, py::handle method_cls);
py::object define_compression_report(py::module_& m, py::handle method_cls);

}  // namespace zorv::corelith
