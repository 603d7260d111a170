/*
 * Array helpers for the corelith module: argument checks, shape and count conversion, a thin SVD,
 * and copies of leading blocks of numpy arrays. compact_block and scaled_rows share one pattern:
 * clamp the requested block to the source, allocate the target shape, then either let numpy copy
 * and cast (odd dtypes, unaligned data) or run a typed strided loop with the GIL released. np,
 * CompressionMethod and CompressedTensor are looked up on quendrel_zorv.corelith at each call.
 */
#include "corelith/arrays.hpp"

#include "common/args.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <type_traits>

namespace zorv::corelith {

py::module_ this_module() { return py::module_::import("quendrel_zorv.corelith"); }

py::object np() { return this_module().attr("np"); }

py::object module_attr(const char* name) { return this_module().attr(name); }

py::object member(const char* name) { return module_attr("CompressionMethod").attr(name); }

// format(value) with an empty spec; for the text enums of make_text_enum this is the member's
// value.
std::string format_text(py::handle value) {
    PyObject* s = PyObject_Format(value.ptr(), nullptr);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s).cast<std::string>();
}

Count to_count(py::handle obj, const char* func, const char* param) {
    Count c{to_int(obj, func, param), 0};
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(c.value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // The exact int stays in value while clamped saturates: 2**70 gives INT64_MAX and -2**70 gives
    // INT64_MIN.
    c.clamped = overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : static_cast<int64_t>(v);
    return c;
}

Count count_of(int64_t v) { return Count{py::int_(v), v}; }

// Values at or above 1.0, and NaN since 1.0 > NaN is false, give 1.0; smaller ones are raised to
// floor, so x 0.3 with floor 0.5 gives 0.5.
double clamp_knob(double x, double floor) { return 1.0 > x ? std::max(x, floor) : 1.0; }

void require_matrix_like(py::handle tensor, const char* label) {
    py::object ndim = tensor.attr("ndim");
    // A failed comparison returns -1, skips this branch and is raised by the check below.
    if (PyObject_RichCompareBool(ndim.ptr(), py::int_(2).ptr(), Py_LT) == 1)
        throw py::value_error(std::string(label) + " requires ndim >= 2, got " + std::string(py::str(ndim)));
    if (PyErr_Occurred()) throw py::error_already_set();
}

void require_real_floating(py::handle tensor, const char* func) {
    py::object dtype = tensor.attr("dtype");
    // Kind "f" admits every real float width; complex ("c") and integer dtypes are rejected.
    if (py::str(dtype.attr("kind")).cast<std::string>() != "f")
        throw py::value_error(std::string(func) + " accepts real floating-point tensors only, got dtype " +
                              std::string(py::str(dtype)));
}

py::tuple shape_tuple(py::handle tensor) {
    py::tuple shape = py::tuple(tensor.attr("shape"));
    py::tuple out(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) out[i] = to_int(shape[i], "shape", "size");
    return out;
}

int64_t length_of(py::handle seq, size_t i) { return py::reinterpret_borrow<py::tuple>(seq)[i].cast<int64_t>(); }

Svd thin_svd(py::handle matrix) {
    // full_matrices=False gives the thin factors: a 5x3 matrix yields 5x3, 3 and 3x3 results, kept
    // in the order numpy returns them.
    py::object r = np().attr("linalg").attr("svd")(matrix, py::arg("full_matrices") = false);
    return Svd{r[py::int_(0)], r[py::int_(1)], r[py::int_(2)]};
}

namespace {

enum class Real { Other, F32, F64 };

// Only native-byte-order float32 and float64 take the typed loops; float16, long double and
// byte-swapped data are Other and go through numpy.
Real native_real(py::handle dtype) {
    if (!dtype.attr("isnative").cast<bool>()) return Real::Other;
    if (py::str(dtype.attr("kind")).cast<std::string>() != "f") return Real::Other;
    switch (dtype.attr("itemsize").cast<int>()) {
        case 4: return Real::F32;
        case 8: return Real::F64;
        default: return Real::Other;
    }
}

// A raw strided 2-D view of an aligned array (a vector counts as one row).
struct View {
    const char* data;
    ssize_t rows, cols, row_stride, col_stride;
};

View view_of(const py::array& a) {
    if (a.ndim() == 1) return View{static_cast<const char*>(a.data()), 1, a.shape(0), 0, a.strides(0)};
    return View{static_cast<const char*>(a.data()), a.shape(0), a.shape(1), a.strides(0), a.strides(1)};
}

bool aligned(py::handle a) { return a.attr("flags").attr("aligned").cast<bool>(); }

template <typename S, typename D>
void copy_block(const View& v, ssize_t rows, ssize_t cols, D* dst) {
    for (ssize_t i = 0; i < rows; ++i) {
        const char* row = v.data + i * v.row_stride;
        D* out = dst + i * cols;
        // Same type with contiguous columns copies a whole row at once; otherwise each element is
        // read with memcpy, which needs no alignment, and cast.
        if (std::is_same<S, D>::value && v.col_stride == static_cast<ssize_t>(sizeof(S))) {
            std::memcpy(out, row, static_cast<size_t>(cols) * sizeof(D));
            continue;
        }
        for (ssize_t j = 0; j < cols; ++j) {
            S x;
            std::memcpy(&x, row + j * v.col_stride, sizeof(S));
            out[j] = static_cast<D>(x);
        }
    }
}

template <typename S>
void copy_block_to(Real dst_kind, const View& v, ssize_t rows, ssize_t cols, void* dst) {
    // Only F32 or F64 reach here; anything but F32 writes double.
    if (dst_kind == Real::F32) copy_block<S, float>(v, rows, cols, static_cast<float*>(dst));
    else copy_block<S, double>(v, rows, cols, static_cast<double*>(dst));
}

template <typename D>
void scale_rows(const double* s, ssize_t s_stride, const View& vt, ssize_t rows, ssize_t cols, D* dst) {
    for (ssize_t i = 0; i < rows; ++i) {
        double si;
        std::memcpy(&si, reinterpret_cast<const char*>(s) + i * s_stride, sizeof(double));
        const char* row = vt.data + i * vt.row_stride;
        D* out = dst + i * cols;
        for (ssize_t j = 0; j < cols; ++j) {
            double x;
            std::memcpy(&x, row + j * vt.col_stride, sizeof(double));
            // Each product is formed in double and then cast: s [2, 3] with rows [1, 4] and [5, 6]
            // gives [2, 8] and [15, 18].
            out[j] = static_cast<D>(si * x);
        }
    }
}

py::object prefix_slice(int64_t n) {
    PyObject* stop = PyLong_FromLongLong(n);
    if (stop == nullptr) throw py::error_already_set();
    // PySlice_New keeps its own reference to stop, so the local one is dropped on both paths.
    PyObject* s = PySlice_New(nullptr, stop, nullptr);
    Py_DECREF(stop);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// src[:rows, :cols] (or src[:cols] for a vector) as a 2-D view.
py::object leading_block(py::handle src, int64_t rows, int64_t cols) {
    // A vector is cut to its first cols items and reshaped to one row, so both cases feed a rows x
    // cols copy.
    if (src.attr("ndim").cast<int>() == 1) return src[prefix_slice(cols)].attr("reshape")(1, -1);
    return src[py::make_tuple(prefix_slice(rows), prefix_slice(cols))];
}

}  // namespace

py::object compact_block(py::handle src, int64_t rows, int64_t cols, py::handle dtype, py::handle shape) {
    py::object numpy = np();
    py::object out_dtype = numpy.attr("dtype")(dtype);
    py::array a = py::reinterpret_borrow<py::array>(src);
    View v = view_of(a);
    // Requests are clamped into the source: rows 10 on a 4-row array becomes 4, and -3 becomes 0.
    rows = std::min<int64_t>(std::max<int64_t>(rows, 0), v.rows);
    cols = std::min<int64_t>(std::max<int64_t>(cols, 0), v.cols);

    py::object flags = src.attr("flags");
    // When the whole source is wanted and it already owns C-contiguous data of the target dtype
    // and shape, it is returned without a copy.
    if (rows == v.rows && cols == v.cols && py::object(src.attr("dtype")).equal(out_dtype) && flags.attr("owndata").cast<bool>() &&
        flags.attr("c_contiguous").cast<bool>() && py::object(src.attr("shape")).equal(shape))
        return py::reinterpret_borrow<py::object>(src);

    py::object out = numpy.attr("empty")(shape, py::arg("dtype") = out_dtype);
    // shape only needs rows*cols elements: a 3x4 block fits shape (2, 6) but not (5,).
    if (out.attr("size").cast<int64_t>() != rows * cols)
        throw py::value_error("cannot store a " + std::to_string(rows) + "x" + std::to_string(cols) +
                              " block as shape " + std::string(py::str(shape)));
    Real from = native_real(src.attr("dtype"));
    Real to = native_real(out_dtype);
    if (from == Real::Other || to == Real::Other || !aligned(src)) {
        // out is fresh and contiguous, so its reshape is a view and copyto fills out itself;
        // unsafe casting allows any dtype conversion.
        numpy.attr("copyto")(out.attr("reshape")(rows, cols), leading_block(src, rows, cols),
                             py::arg("casting") = "unsafe");
        return out;
    }
    void* dst = py::reinterpret_borrow<py::array>(out).mutable_data();
    {
        // The loop touches only raw pointers taken above, so the GIL can be dropped; the local
        // array objects keep source and target alive meanwhile.
        py::gil_scoped_release nogil;
        if (from == Real::F32) copy_block_to<float>(to, v, rows, cols, dst);
        else copy_block_to<double>(to, v, rows, cols, dst);
    }
    return out;
}

py::object scaled_rows(py::handle s, py::handle vt, int64_t rows, py::handle dtype, py::handle shape) {
    py::object numpy = np();
    py::object out_dtype = numpy.attr("dtype")(dtype);
    py::array sa = py::reinterpret_borrow<py::array>(s);
    py::array va = py::reinterpret_borrow<py::array>(vt);
    View v = view_of(va);
    // Rows are limited by both vt's row count and the length of s.
    rows = std::min<int64_t>(std::max<int64_t>(rows, 0), std::min<int64_t>(v.rows, sa.shape(0)));
    const ssize_t cols = v.cols;

    // Anything but aligned native float64 inputs is computed by numpy, broadcasting s as a column
    // against the block, then reshaped, cast and made owning.
    if (native_real(s.attr("dtype")) != Real::F64 || native_real(vt.attr("dtype")) != Real::F64 || !aligned(s) ||
        !aligned(vt)) {
        py::object part = leading_block(vt, rows, cols);
        py::object scale = s[prefix_slice(rows)].attr("reshape")(-1, 1);
        py::object prod = py::reinterpret_steal<py::object>(PyNumber_Multiply(scale.ptr(), part.ptr()));
        if (!prod) throw py::error_already_set();
        return owned_compact(prod.attr("reshape")(shape).attr("astype")(out_dtype));
    }
    Real to = native_real(out_dtype);
    // A target dtype the loop cannot write gets a float64 buffer, which is cast at the end.
    py::object out = numpy.attr("empty")(shape, py::arg("dtype") = (to == Real::Other ? numpy.attr("float64") : out_dtype));
    if (out.attr("size").cast<int64_t>() != rows * cols)
        throw py::value_error("cannot store " + std::to_string(rows) + " scaled rows as shape " +
                              std::string(py::str(shape)));
    const double* sp = static_cast<const double*>(sa.data());
    const ssize_t s_stride = sa.strides(0);
    void* dst = py::reinterpret_borrow<py::array>(out).mutable_data();
    {
        py::gil_scoped_release nogil;
        if (to == Real::F32) scale_rows<float>(sp, s_stride, v, rows, cols, static_cast<float*>(dst));
        else scale_rows<double>(sp, s_stride, v, rows, cols, static_cast<double*>(dst));
    }
    if (to == Real::Other) return out.attr("astype")(out_dtype);
    return out;
}

py::object owned_compact(py::object arr) {
    py::object flags = arr.attr("flags");
    // A numpy array's copy is C-ordered by default, so either branch yields owning, contiguous
    // data.
    if (flags.attr("owndata").cast<bool>() && flags.attr("c_contiguous").cast<bool>()) return arr;
    return arr.attr("copy")();
}

py::object new_record(py::object method, py::object shape, py::object dtype, py::object cores, py::object factors,
                       py::object metadata) {
    // Fields are passed by keyword, so the record's field order does not matter here.
    return module_attr("CompressedTensor")(py::arg("method") = method, py::arg("shape") = shape,
                                           py::arg("dtype") = dtype, py::arg("cores") = cores,
                                           py::arg("factors") = factors, py::arg("metadata") = metadata);
}

}  // namespace zorv::corelith
