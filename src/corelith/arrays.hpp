// Helpers shared by the codecs: late-bound lookups of the module's own names,
// argument bookkeeping, and the native passes that build the stored arrays.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace zorv::corelith {
namespace py = pybind11;

// The module itself, and names bound in it, looked up at every call so that
// callers who rebind them (np, a codec, the records) are honoured.
py::module_ this_module();
py::object np();
py::object module_attr(const char* name);
py::object member(const char* name);  // CompressionMethod.<name>

// format(value, ""): a method member shows its value text.
std::string format_text(py::handle value);

// An integer argument kept exactly for what is recorded, and clamped to
// int64 for arithmetic (ordering against realistic sizes is preserved).
struct Count {
    py::int_ value;
    int64_t clamped;
};
Count to_count(py::handle obj, const char* func, const char* param);
Count count_of(int64_t v);

// The rank_ratio / energy rule: below 1.0 the larger of x and the floor,
// otherwise (NaN and +inf included) 1.0.
double clamp_knob(double x, double floor);

// ndim check shared by the compressors: "<label> requires ndim >= 2, got <n>".
void require_matrix_like(py::handle tensor, const char* label);

// Only real floating-point tensors decompose sensibly: integer and boolean
// factors would be truncated, complex ones lose their imaginary part.
void require_real_floating(py::handle tensor, const char* func);

// The tensor's sizes as a tuple of integers.
py::tuple shape_tuple(py::handle tensor);
int64_t length_of(py::handle seq, size_t i);

// Thin SVD through numpy: (U, s, Vt).
struct Svd {
    py::object u, s, vt;
};
Svd thin_svd(py::handle matrix);

// A new C-contiguous array of `dtype` and `shape` holding the leading
// rows x cols block of the 2-D array `src` (or `src` itself when it already
// is exactly that, owned and compact). Records never keep a slice alive.
py::object compact_block(py::handle src, int64_t rows, int64_t cols, py::handle dtype, py::handle shape);

// diag(s[:rows]) @ vt[:rows] computed in float64 and stored as `dtype` with
// `shape`: the row scaling is exact, so no matrix product is needed.
py::object scaled_rows(py::handle s, py::handle vt, int64_t rows, py::handle dtype, py::handle shape);

// `arr` when it owns compact C-ordered data, else a compact copy.
py::object owned_compact(py::object arr);

// CompressedTensor(method=..., ...) with all six fields by name.
py::object new_record(py::object method, py::object shape, py::object dtype, py::object cores, py::object factors,
                       py::object metadata);

}  // namespace zorv::corelith
