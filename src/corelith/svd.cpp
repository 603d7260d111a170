// Truncated SVD of the mode-0 flattening: a fixed fraction of the rank, or the
// smallest rank holding a fraction of the squared spectral mass.
#include "common/args.hpp"
#include "corelith/arrays.hpp"
#include "corelith/codecs.hpp"

#include <cmath>

namespace zorv::corelith {

namespace {

// The record both compressors build: q leading components of (U, s, Vt),
// stored compact in the input's element type.
py::object svd_record(const Svd& svd, int64_t q, py::tuple shape, py::object dtype, py::dict metadata) {
    // m is the row count of U and n the column count of Vt; U is stored as (m, q), s as (q,) and
    // Vt as (q, n). s goes into cores and (U, Vt) into factors, the order svd_decompress unpacks.
    const int64_t m = length_of(svd.u.attr("shape"), 0);
    const int64_t n = length_of(svd.vt.attr("shape"), 1);
    py::object u = compact_block(svd.u, m, q, dtype, py::make_tuple(m, q));
    py::object s = compact_block(svd.s, 1, q, dtype, py::make_tuple(q));
    py::object vt = compact_block(svd.vt, q, n, dtype, py::make_tuple(q, n));
    return new_record(member("SVD"), shape, py::str(dtype), py::make_tuple(s), py::make_tuple(u, vt), metadata);
}

// Clamps a requested rank into [0, len(s)]: r=50 with 32 singular values gives 32, and r=-3 gives
// 0.
int64_t stored_components(const Svd& svd, int64_t r) {
    return std::max<int64_t>(0, std::min(r, length_of(svd.s.attr("shape"), 0)));
}

// Only the clamped count is tested; the message quotes the value as the caller gave it.
void require_non_negative(const Count& c, const char* param) {
    if (c.clamped < 0)
        throw py::value_error(std::string("svd_compress_energy: ") + param + " must be >= 0, got " +
                              std::string(py::str(c.value)));
}

}  // namespace

py::object svd_compress(py::object tensor, py::object rank_ratio, py::object min_rank) {
    // Arguments are converted before the tensor is checked, so a bad rank_ratio is reported ahead
    // of a bad tensor.
    const double ratio_in = to_real(rank_ratio, "svd_compress", "rank_ratio");
    const Count floor_rank = to_count(min_rank, "svd_compress", "min_rank");
    require_matrix_like(tensor, "SVD");
    require_real_floating(tensor, "svd_compress");

    py::tuple shape = shape_tuple(tensor);
    // Mode-0 flattening: shape (4, 5, 6) becomes (4, 30).
    py::object mat = tensor.attr("reshape")(shape[0], -1);
    // The clamped ratio, not the caller's, is the one written to metadata.
    const double ratio = clamp_knob(ratio_in, 0.01);
    py::tuple mat_shape = py::tuple(mat.attr("shape"));
    const int64_t k = std::min(length_of(mat_shape, 0), length_of(mat_shape, 1));
    // Example: k=4 and ratio 0.3 give ceil(1.2) = 2.
    const int64_t wanted = static_cast<int64_t>(std::ceil(static_cast<double>(k) * ratio));
    // The recorded rank is uncapped: min_rank above the full rank is kept as given.
    const Count r = floor_rank.clamped > wanted ? floor_rank : count_of(wanted);

    // The full thin SVD is taken; truncation happens only when the record is built.
    Svd svd = thin_svd(mat);
    py::dict metadata;
    metadata["rank_ratio"] = py::float_(ratio);
    metadata["rank"] = r.value;
    // The stored count is clamped to the spectrum, so min_rank 10 on a (4, 30) matrix records rank
    // 10 but stores 4 components.
    return svd_record(svd, stored_components(svd, r.clamped), shape, tensor.attr("dtype"), metadata);
}

py::object svd_compress_energy(py::object tensor, py::object energy, py::object min_rank, py::object max_rank) {
    const double energy_in = to_real(energy, "svd_compress_energy", "energy");
    const Count floor_rank = to_count(min_rank, "svd_compress_energy", "min_rank");
    const bool capped = !max_rank.is_none();
    // Without max_rank the placeholder count is never read.
    const Count cap = capped ? to_count(max_rank, "svd_compress_energy", "max_rank") : count_of(0);
    // Negative bounds would silently cut components away through negative slicing.
    require_non_negative(floor_rank, "min_rank");
    if (capped) require_non_negative(cap, "max_rank");
    require_matrix_like(tensor, "SVD");
    require_real_floating(tensor, "svd_compress_energy");

    py::object numpy = np();
    py::tuple shape = shape_tuple(tensor);
    // The SVD runs in float32 whatever the input precision; svd_record casts the blocks back to
    // the input dtype.
    py::object mat = numpy.attr("ascontiguousarray")(tensor.attr("reshape")(shape[0], -1),
                                                     py::arg("dtype") = numpy.attr("float32"));
    const double level = clamp_knob(energy_in, 0.0);

    Svd svd = thin_svd(mat);
    const int64_t full = length_of(svd.s.attr("shape"), 0);
    // Squares are taken in float64 so the cumulative sum does not accumulate in float32.
    py::object sq = numpy.attr("square")(svd.s.attr("astype")(numpy.attr("float64")));
    const double total = numpy.attr("sum")(sq).cast<double>();
    int64_t r;
    // A spectrum with no mass gives no fraction to reach; the rank falls back to min_rank, still
    // capped below.
    if (total <= 1e-30) {
        r = floor_rank.clamped;
    } else {
        // Example: squares [6, 3, 1] give total 10 and cum [0.6, 0.9, 1.0]. Level 0.9 makes
        // searchsorted return 1, so r=2; level 0.95 gives r=3.
        PyObject* cum = PyNumber_TrueDivide(numpy.attr("cumsum")(sq).ptr(), py::float_(total).ptr());
        if (cum == nullptr) throw py::error_already_set();
        py::object pos = numpy.attr("searchsorted")(py::reinterpret_steal<py::object>(cum), py::float_(level));
        r = 1 + pos.cast<int64_t>();
    }
    // min_rank raises first, max_rank then caps over it, and the full rank caps everything:
    // min_rank 10 with max_rank 5 gives 5.
    r = std::max(floor_rank.clamped, r);
    if (capped) r = std::min(r, cap.clamped);
    r = std::min(r, full);

    py::dict metadata;
    metadata["energy"] = py::float_(level);
    // Unlike svd_compress, the recorded rank here is the stored count.
    metadata["rank"] = py::int_(r);
    metadata["full_rank"] = py::int_(full);
    return svd_record(svd, r, shape, tensor.attr("dtype"), metadata);
}

py::object svd_decompress(py::object compressed) {
    py::object method = compressed.attr("method");
    if (!method.is(member("SVD"))) throw py::value_error("Expected SVD, got " + format_text(method));
    // Exactly two factors are unpacked, with the same messages Python tuple unpacking gives.
    py::object items[2];
    size_t got = 0;
    for (py::handle f : compressed.attr("factors")) {
        if (got == 2) throw py::value_error("too many values to unpack (expected 2)");
        items[got++] = py::reinterpret_borrow<py::object>(f);
    }
    if (got < 2)
        throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
    py::object s = compressed.attr("cores")[py::int_(0)];
    // U * s broadcasts s over U's columns, scaling column j by s[j], which equals U @ diag(s)
    // without building the diagonal.
    PyObject* scaled = PyNumber_Multiply(items[0].ptr(), s.ptr());
    if (scaled == nullptr) throw py::error_already_set();
    // (U·s) @ Vt restores the (m, n) mode-0 matrix.
    PyObject* mat = PyNumber_MatrixMultiply(scaled, items[1].ptr());
    // The intermediate is released before the null check, so neither path leaks it.
    Py_DECREF(scaled);
    if (mat == nullptr) throw py::error_already_set();
    // copy=False skips a second copy when the dtype already matches.
    return py::reinterpret_steal<py::object>(mat)
        .attr("reshape")(compressed.attr("shape"))
        .attr("astype")(compressed.attr("dtype"), py::arg("copy") = false);
}

}  // namespace zorv::corelith
