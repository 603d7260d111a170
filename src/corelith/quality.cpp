// Relative Frobenius error, the round-trip report and the shape-based method
// suggestion. Norms go through numpy so that the near-zero threshold and the
// reported error match what numpy itself computes, to the last bit.
#include "corelith/quality.hpp"

#include "common/args.hpp"
#include "common/pysum.hpp"
#include "corelith/arrays.hpp"

#include <cmath>

namespace zorv::corelith {

namespace {

double as_double(py::handle value) {
    double r = PyFloat_AsDouble(value.ptr());
    if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

double frobenius_norm(py::handle array) { return as_double(np().attr("linalg").attr("norm")(array)); }

// 1 - rfe clamped to [0, 1]. A NaN error means nothing is known about the
// reconstruction, so it scores the lowest quality rather than a perfect one.
double quality_of(double rfe) {
    if (std::isnan(rfe)) return 0.0;
    const double x = 1.0 - rfe;
    const double y = x < 1.0 ? x : 1.0;
    return y > 0.0 ? y : 0.0;
}

double perf_counter(py::handle time_module) { return as_double(time_module.attr("perf_counter")()); }

}  // namespace

py::object relative_frobenius_error(py::object original, py::object approx) {
    const double denom = frobenius_norm(original);
    // Against an (almost) zero reference the error is absolute.
    if (denom <= 1e-12) return py::float_(frobenius_norm(approx));
    PyObject* diff = PyNumber_Subtract(original.ptr(), approx.ptr());
    if (diff == nullptr) throw py::error_already_set();
    return py::float_(frobenius_norm(py::reinterpret_steal<py::object>(diff)) / denom);
}

py::object roundtrip_report(py::object tensor, py::object method, py::object rank_ratio, py::object max_rank) {
    const double ratio = to_real(rank_ratio, "roundtrip_report", "rank_ratio");
    py::int_ cap = to_int(max_rank, "roundtrip_report", "max_rank");
    // Imported at every call: callers may swap the clock for a test double.
    py::module_ time_module = py::module_::import("time");
    py::object compress_fn = module_attr("compress");
    py::object decompress_fn = module_attr("decompress");

    const double t0 = perf_counter(time_module);
    py::object compressed = compress_fn(tensor, method, py::arg("rank_ratio") = py::float_(ratio),
                                        py::arg("max_rank") = cap);
    const double t1 = perf_counter(time_module);
    py::object reconstructed = decompress_fn(compressed);
    const double t2 = perf_counter(time_module);

    const double rfe = as_double(module_attr("_relative_frobenius_error")(tensor, reconstructed));
    return module_attr("CompressionReport")(
        py::arg("method") = compressed.attr("method"), py::arg("shape") = compressed.attr("shape"),
        py::arg("original_bytes") = compressed.attr("original_size_bytes"),
        py::arg("compressed_bytes") = compressed.attr("compressed_size_bytes"),
        py::arg("compression_ratio") = compressed.attr("compression_ratio"),
        py::arg("relative_frobenius_error") = py::float_(rfe),
        py::arg("reconstruction_quality") = py::float_(quality_of(rfe)),
        py::arg("elapsed_compress_ms") = py::float_((t1 - t0) * 1000.0),
        py::arg("elapsed_decompress_ms") = py::float_((t2 - t1) * 1000.0));
}

py::object suggest_method(py::object tensor_shape) {
    require_exact(tensor_shape, Kind::Tuple, "suggest_method", "tensor_shape");
    const size_t n = py::len(tensor_shape);
    if (n == 2) return member("SVD");
    if (n == 3) return member("TUCKER");
    if (n == 0) throw py::index_error("list index out of range");
    py::object sorted = py::module_::import("builtins").attr("sorted")(tensor_shape, py::arg("reverse") = true);
    py::list sizes = py::reinterpret_borrow<py::list>(sorted);
    // Uneven modes suit Tucker's per-mode ranks; balanced ones the TT chain.
    py::object largest = sizes[0], smallest = sizes[n - 1];
    py::object bound = py_mul(py::int_(4), smallest);
    const int uneven = PyObject_RichCompareBool(largest.ptr(), bound.ptr(), Py_GT);
    if (uneven < 0) throw py::error_already_set();
    return member(uneven ? "TUCKER" : "TENSOR_TRAIN");
}

}  // namespace zorv::corelith
