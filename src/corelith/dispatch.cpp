// compress / decompress by method: members are compared by identity, text is
// converted through the enumeration first (compress only).
#include "common/args.hpp"
#include "corelith/arrays.hpp"
#include "corelith/codecs.hpp"

namespace zorv::corelith {

namespace {

// [[noreturn]] lets compress and decompress end on this call without a return statement after
// their last branch.
[[noreturn]] void unknown_method(py::handle method) {
    throw py::value_error("Unknown compression method: " + format_text(method));
}

}  // namespace

// Both knobs are converted before the method is resolved, so a bad rank_ratio or max_rank raises
// even for NONE. A string becomes a member through CompressionMethod(text), which raises on
// unknown text. Any other value is compared by identity, and a non-member reaches unknown_method.
py::object compress(py::object tensor, py::object method, py::object rank_ratio, py::object max_rank) {
    const double ratio = to_real(rank_ratio, "compress", "rank_ratio");
    py::int_ cap = to_int(max_rank, "compress", "max_rank");
    py::object resolved = PyUnicode_Check(method.ptr()) ? module_attr("CompressionMethod")(method) : method;

    // Each codec gets only its own knob, by name, so its other parameters keep their registered
    // defaults.
    if (resolved.is(member("TUCKER")))
        return module_attr("tucker_compress")(tensor, py::arg("rank_ratio") = py::float_(ratio));
    if (resolved.is(member("TENSOR_TRAIN"))) return module_attr("tt_compress")(tensor, py::arg("max_rank") = cap);
    if (resolved.is(member("SVD")))
        return module_attr("svd_compress")(tensor, py::arg("rank_ratio") = py::float_(ratio));
    // NONE keeps a C-ordered copy as the single core, with empty factors and metadata. The shape
    // and dtype text are recorded from the tensor.
    if (resolved.is(member("NONE"))) {
        py::tuple shape = py::tuple(tensor.attr("shape"));
        py::str dtype = py::str(tensor.attr("dtype"));
        py::object copy = np().attr("copy")(tensor, py::arg("order") = "C");
        return new_record(resolved, shape, dtype, py::make_tuple(copy), py::tuple(), py::dict());
    }
    unknown_method(resolved);
}

// No text conversion happens here: the record's method must be a member itself, compared by
// identity.
py::object decompress(py::object compressed) {
    py::object method = compressed.attr("method");
    if (method.is(member("TUCKER"))) return module_attr("tucker_decompress")(compressed);
    if (method.is(member("TENSOR_TRAIN"))) return module_attr("tt_decompress")(compressed);
    if (method.is(member("SVD"))) return module_attr("svd_decompress")(compressed);
    // Returns a copy of the single stored core, so changes to the result never reach the record.
    if (method.is(member("NONE")))
        return np().attr("copy")(compressed.attr("cores")[py::int_(0)], py::arg("order") = "C");
    unknown_method(method);
}

}  // namespace zorv::corelith
