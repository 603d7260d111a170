// Tucker decomposition by higher-order SVD: one thin SVD per mode of the
// input's own unfolding, then the core as the input projected on every factor.
#include "common/args.hpp"
#include "corelith/arrays.hpp"
#include "corelith/codecs.hpp"

#include <cmath>
#include <vector>

namespace zorv::corelith {

py::object tucker_compress(py::object tensor, py::object rank_ratio, py::object min_rank) {
    const double ratio_in = to_real(rank_ratio, "tucker_compress", "rank_ratio");
    const Count floor_rank = to_count(min_rank, "tucker_compress", "min_rank");
    require_matrix_like(tensor, "Tucker");
    require_real_floating(tensor, "tucker_compress");

    const double ratio = clamp_knob(ratio_in, 0.01);
    py::tuple shape = shape_tuple(tensor);
    py::object dtype = tensor.attr("dtype");
    py::object unfold_fn = module_attr("_unfold");
    py::object mode_dot_fn = module_attr("_mode_dot");

    const size_t n_modes = shape.size();
    py::tuple factors(n_modes);
    py::tuple ranks(n_modes);
    for (size_t k = 0; k < n_modes; ++k) {
        const int64_t n_k = length_of(shape, k);
        const int64_t requested = std::max<int64_t>(floor_rank.clamped,
                                                    static_cast<int64_t>(std::ceil(static_cast<double>(n_k) * ratio)));
        Svd svd = thin_svd(unfold_fn(tensor, k));
        const int64_t width = length_of(svd.u.attr("shape"), 1);
        const int64_t kept = std::min(requested, width);
        factors[k] = compact_block(svd.u, n_k, kept, dtype, py::make_tuple(n_k, kept));
        ranks[k] = py::int_(kept);
    }

    // The products never write into their operands, so the input itself is
    // the start of the projection: no dense copy of it is needed.
    py::object core = tensor;
    for (size_t k = 0; k < n_modes; ++k) core = mode_dot_fn(core, factors[k].attr("T"), k);
    core = owned_compact(core);

    py::dict metadata;
    metadata["rank_ratio"] = py::float_(ratio);
    metadata["ranks"] = ranks;
    return new_record(member("TUCKER"), shape, py::str(dtype), py::make_tuple(core), factors, metadata);
}

py::object tucker_decompress(py::object compressed) {
    py::object method = compressed.attr("method");
    if (!method.is(member("TUCKER"))) throw py::value_error("Expected TUCKER, got " + format_text(method));
    py::object result = compressed.attr("cores")[py::int_(0)];
    py::object mode_dot_fn = module_attr("_mode_dot");
    bool grown = false;
    int64_t k = 0;
    for (py::handle factor : compressed.attr("factors")) {
        result = mode_dot_fn(result, factor, k++);
        grown = true;
    }
    // A record without factors would hand back its own core: copy it then.
    return result.attr("astype")(compressed.attr("dtype"), py::arg("copy") = !grown);
}

}  // namespace zorv::corelith
