/*
 * Defines the CompressionMethod text enumeration and two frozen record classes, CompressedTensor
 * and CompressionReport. The records are built from ordered (name, type[, field]) specs, and
 * fields with defaults come after the required ones. CompressedTensor also gets three read-only
 * properties computed on every access: the dense size from shape and dtype, the stored size from
 * the nbytes of its cores and factors, and the ratio of the two. Sizes are kept as Python ints, so
 * summing never overflows.
 */
#include "corelith/records.hpp"

#include "common/pyutil.hpp"
#include "corelith/arrays.hpp"

namespace zorv::corelith {

namespace {

const char* kCompressedTensorDoc =
    "Real compressed storage \u2014 cores + factors, NOT a reconstructed dense tensor.\n"
    "\n"
    "Storage cost is the sum of the core and factor sizes. Reconstruction goes\n"
    "through decompress() or the method-specific helpers.\n";

const char* kCompressionReportDoc = "Per-tensor compression summary used by the benchmark / quality tests.";

// Python addition with any raised exception passed on as a C++ throw.
py::object add(py::object a, py::handle b) {
    PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// int(v), which turns numpy integers such as nbytes into Python ints so the byte total is exact.
py::object to_pyint(py::handle v) {
    PyObject* r = PyNumber_Long(v.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Element count of a shape as numpy's 64-bit product gives it; plain integer
// shapes are multiplied here, anything else goes through numpy itself.
py::object element_count(py::handle shape) {
    // Fast path: an exact tuple of exact ints that fit in long long is multiplied in uint64,
    // wrapping modulo 2^64, then read back as int64. For example, (3, 4) gives 12. Any other
    // element, or an overflowing one, falls back to np.prod.
    if (PyTuple_CheckExact(shape.ptr())) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(shape);
        uint64_t product = 1;
        bool plain = true;
        for (py::handle v : t) {
            int overflow = 0;
            long long x = PyLong_CheckExact(v.ptr()) ? PyLong_AsLongLongAndOverflow(v.ptr(), &overflow) : 0;
            if (!PyLong_CheckExact(v.ptr()) || overflow != 0) {
                plain = false;
                break;
            }
            product *= static_cast<uint64_t>(x);  // wraps like numpy's int64 product
        }
        if (plain) return py::int_(static_cast<int64_t>(product));
    }
    return to_pyint(np().attr("prod")(shape));
}

py::object original_size_bytes(py::object self) {
    // dtype is stored as text, so np.dtype converts it before itemsize is read. Example: shape (3,
    // 4) with "float64" gives 12 * 8 = 96 bytes.
    py::object itemsize = np().attr("dtype")(self.attr("dtype")).attr("itemsize");
    py::object count = element_count(self.attr("shape"));
    PyObject* r = PyNumber_Multiply(count.ptr(), itemsize.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Sums the bytes of cores first, then factors. Empty tuples add nothing, so a record that stores
// no arrays totals 0.
py::object compressed_size_bytes(py::object self) {
    py::object total = py::int_(0);
    for (const char* field : {"cores", "factors"})
        for (py::handle arr : self.attr(field)) total = add(total, to_pyint(arr.attr("nbytes")));
    return total;
}

// Zero stored bytes returns 1.0 instead of dividing by zero. Otherwise the result is true
// division, e.g. 96 original bytes over 48 stored gives 2.0.
py::object compression_ratio(py::object self) {
    py::object compressed = compressed_size_bytes(self);
    if (compressed.equal(py::int_(0))) return py::float_(1.0);
    py::object original = original_size_bytes(self);
    PyObject* r = PyNumber_TrueDivide(original.ptr(), compressed.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A two-element spec marks a required field; the three-element overload adds a dataclasses field()
// carrying its default.
py::tuple field_spec(const char* name, py::handle type) { return py::make_tuple(name, type); }

py::tuple field_spec(const char* name, py::handle type, py::object field) { return py::make_tuple(name, type, field); }

}  // namespace

// Member values are the texts "none", "svd", "tucker" and "tt". compress converts a string through
// this enumeration, so "tt" is the accepted text for TENSOR_TRAIN.
py::object define_compression_method(py::module_& m) {
    py::list members;
    members.append(py::make_tuple("NONE", "none"));
    members.append(py::make_tuple("SVD", "svd"));
    members.append(py::make_tuple("TUCKER", "tucker"));
    members.append(py::make_tuple("TENSOR_TRAIN", "tt"));
    py::object cls = make_text_enum(m, "CompressionMethod", members);
    cls.attr("__doc__") = py::none();
    return cls;
}

py::object define_compressed_tensor(py::module_& m, py::handle method_cls) {
    py::object builtins = py::module_::import("builtins");
    py::object field = m.attr("field");
    py::list fields;
    fields.append(field_spec("method", method_cls));
    fields.append(field_spec("shape", builtins.attr("tuple")));
    fields.append(field_spec("dtype", builtins.attr("str")));
    fields.append(field_spec("cores", builtins.attr("tuple")));
    // An empty tuple is immutable, so it serves as a plain default. metadata uses
    // default_factory=dict because dataclasses rejects a dict default, and each record gets its
    // own dict.
    fields.append(field_spec("factors", builtins.attr("tuple"), field(py::arg("default") = py::tuple())));
    fields.append(field_spec("metadata", builtins.attr("dict"), field(py::arg("default_factory") = builtins.attr("dict"))));

    py::dict ns;
    ns["original_size_bytes"] = property(py::cpp_function(&original_size_bytes, py::name("original_size_bytes")),
                                         "Element count of shape times the item size of dtype.");
    ns["compressed_size_bytes"] = property(py::cpp_function(&compressed_size_bytes, py::name("compressed_size_bytes")),
                                           "Bytes held by the cores and factors.");
    ns["compression_ratio"] = property(py::cpp_function(&compression_ratio, py::name("compression_ratio")),
                                       "original_size_bytes / compressed_size_bytes (1.0 when nothing is stored).");
    // Frozen records refuse field assignment after construction. The properties are computed, so
    // they always reflect the current fields.
    return make_record(m, "CompressedTensor", fields, ns, /*frozen=*/true, kCompressedTensorDoc);
}

// No report field has a default, so every one must be supplied; roundtrip_report passes all nine
// by keyword.
py::object define_compression_report(py::module_& m, py::handle method_cls) {
    py::object builtins = py::module_::import("builtins");
    py::object int_t = builtins.attr("int"), float_t = builtins.attr("float");
    py::list fields;
    fields.append(field_spec("method", method_cls));
    fields.append(field_spec("shape", builtins.attr("tuple")));
    fields.append(field_spec("original_bytes", int_t));
    fields.append(field_spec("compressed_bytes", int_t));
    for (const char* name : {"compression_ratio", "relative_frobenius_error", "reconstruction_quality",
                             "elapsed_compress_ms", "elapsed_decompress_ms"})
        fields.append(field_spec(name, float_t));
    return make_record(m, "CompressionReport", fields, py::dict(), /*frozen=*/true, kCompressionReportDoc);
}

}  // namespace zorv::corelith
