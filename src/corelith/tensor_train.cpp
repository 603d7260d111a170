// Tensor-Train decomposition by the left-to-right TT-SVD sweep, and the
// contraction of the core chain back into a dense tensor.
#include "common/args.hpp"
#include "corelith/arrays.hpp"
#include "corelith/codecs.hpp"

#include <vector>

namespace zorv::corelith {

py::object tt_compress(py::object tensor, py::object max_rank) {
    Count cap = to_count(max_rank, "tt_compress", "max_rank");
    require_matrix_like(tensor, "TT");
    require_real_floating(tensor, "tt_compress");
    // A cap below 1 is raised to 1 for slicing, but metadata keeps the caller's value.
    if (cap.clamped < 1) cap = count_of(1);

    py::object numpy = np();
    py::tuple shape = shape_tuple(tensor);
    py::object dtype = tensor.attr("dtype");
    const size_t d = shape.size();

    // The sweep starts from the (n_0, rest) unfolding in float64.
    py::object carried = tensor.attr("astype")(numpy.attr("float64"), py::arg("copy") = false)
                             .attr("reshape")(length_of(shape, 0), -1);
    // r_prev is the left rank of the core being built, 1 for the first.
    int64_t r_prev = 1;
    py::list cores;
    py::tuple ranks(d - 1);
    for (size_t k = 0; k + 1 < d; ++k) {
        const int64_t n_k = length_of(shape, k);
        // Example: shape (2, 3, 4) with cap 5. Step 0 reshapes to (2, 12) and keeps rank 2, giving
        // core (1, 2, 2). Step 1 reshapes to (6, 4) and keeps rank 4, giving core (2, 3, 4) and
        // last core (4, 4, 1).
        py::object c = carried.attr("reshape")(r_prev * n_k, -1);
        Svd svd = thin_svd(c);
        // The rank is bounded by both the cap and the number of singular values.
        const int64_t r_next = std::min<int64_t>(cap.clamped, length_of(svd.s.attr("shape"), 0));
        cores.append(compact_block(svd.u, r_prev * n_k, r_next, dtype, py::make_tuple(r_prev, n_k, r_next)));
        ranks[k] = py::int_(r_next);
        // The remainder diag(s) @ Vt; after the last split it is the last core.
        if (k + 2 == d) {
            const int64_t n_last = length_of(shape, d - 1);
            cores.append(scaled_rows(svd.s, svd.vt, r_next, dtype, py::make_tuple(r_next, n_last, 1)));
        } else {
            const int64_t cols = length_of(svd.vt.attr("shape"), 1);
            // Carried stays float64 between steps; only the stored cores take the input dtype.
            carried = scaled_rows(svd.s, svd.vt, r_next, numpy.attr("float64"), py::make_tuple(r_next, cols));
        }
        r_prev = r_next;
    }

    py::dict metadata;
    metadata["max_rank"] = cap.value;
    metadata["ranks"] = ranks;
    return new_record(member("TENSOR_TRAIN"), shape, py::str(dtype), py::tuple(cores), py::tuple(), metadata);
}

py::object tt_decompress(py::object compressed) {
    py::object method = compressed.attr("method");
    if (!method.is(member("TENSOR_TRAIN"))) throw py::value_error("Expected TENSOR_TRAIN, got " + format_text(method));
    py::object cores = compressed.attr("cores");
    py::object result = cores[py::int_(0)];
    const Py_ssize_t n = py::len(cores);
    for (Py_ssize_t k = 1; k < n; ++k) {
        py::object core = cores[py::int_(k)];
        py::tuple result_shape = py::tuple(result.attr("shape"));
        py::tuple core_shape = py::tuple(core.attr("shape"));
        // Each step joins result's last axis with the core's first: (1, 2, 2) becomes (2, 2),
        // which times (2, 12) gives (2, 12), reshaped to (1, 2, 3, 4).
        py::object a = result.attr("reshape")(-1, result_shape[result_shape.size() - 1]);
        py::object b = core.attr("reshape")(core_shape[0], -1);
        PyObject* product = PyNumber_MatrixMultiply(a.ptr(), b.ptr());
        if (product == nullptr) throw py::error_already_set();
        py::object grown_shape = result_shape[py::slice(0, static_cast<py::ssize_t>(result_shape.size()) - 1, 1)] +
                                 core_shape[py::slice(1, static_cast<py::ssize_t>(core_shape.size()), 1)];
        result = py::reinterpret_steal<py::object>(product).attr("reshape")(grown_shape);
    }
    // A single core would come back as a view of the record: copy it then.
    return result.attr("reshape")(compressed.attr("shape"))
        .attr("astype")(compressed.attr("dtype"), py::arg("copy") = n < 2);
}

}  // namespace zorv::corelith
