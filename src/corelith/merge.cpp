// The merge operators. Every argument check runs before any atom is rebuilt,
// and every atom is rebuilt before anything is merged.
#include "corelith/merge.hpp"

#include "common/args.hpp"
#include "common/pysum.hpp"
#include "corelith/arrays.hpp"

#include <limits>

namespace zorv::corelith {

namespace {

// The recompression knobs, converted before the body runs.
struct Recompress {
    py::object method;
    double rank_ratio;
    py::int_ max_rank;
};

Recompress recompress_settings(py::object method, py::handle rank_ratio, py::handle max_rank, const char* func) {
    return Recompress{method, to_real(rank_ratio, func, "recompress_rank_ratio"),
                      to_int(max_rank, func, "recompress_max_rank")};
}

// None and NONE (member or its exact text) hand back the dense array itself.
py::object finish(py::object merged, const Recompress& r) {
    if (r.method.is_none()) return merged;
    const int keep_dense = PyObject_RichCompareBool(r.method.ptr(), member("NONE").ptr(), Py_EQ);
    if (keep_dense < 0) throw py::error_already_set();
    if (keep_dense) return merged;
    return module_attr("compress")(merged, r.method, py::arg("rank_ratio") = py::float_(r.rank_ratio),
                                   py::arg("max_rank") = r.max_rank);
}

void require_atoms(py::handle atoms, const char* func) {
    const int truth = PyObject_IsTrue(atoms.ptr());
    if (truth < 0) throw py::error_already_set();
    if (!truth) throw py::value_error(std::string(func) + " requires at least one atom");
}

py::list rebuilt(py::handle atoms) {
    py::object decompress_fn = module_attr("decompress");
    py::list dense;
    for (py::handle atom : atoms) dense.append(decompress_fn(atom));
    return dense;
}

bool compare(py::handle a, py::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The weights added left to right from the integer 0, as the interpreter adds
// them, then each divided by that total.
py::list normalised(py::handle weights) {
    py::object total = py::int_(0);
    for (py::handle w : weights) total = py_add(total, w);
    // Only a finite positive total gives weights that sum to one: NaN and
    // infinity would silently turn the whole mean into NaN or zeros.
    const py::float_ inf(std::numeric_limits<double>::infinity());
    if (!compare(total, py::int_(0), Py_GT) || !compare(total, inf, Py_LT))
        throw py::value_error("Sum of weights must be > 0");
    py::list out;
    for (py::handle w : weights) {
        PyObject* q = PyNumber_TrueDivide(w.ptr(), total.ptr());
        if (q == nullptr) throw py::error_already_set();
        out.append(py::reinterpret_steal<py::object>(q));
    }
    return out;
}

}  // namespace

py::object compressed_concat(py::object atoms, py::object axis, py::object recompress_method,
                             py::object recompress_rank_ratio, py::object recompress_max_rank) {
    const char* func = "compressed_concat";
    py::int_ along = to_int(axis, func, "axis");
    Recompress r = recompress_settings(recompress_method, recompress_rank_ratio, recompress_max_rank, func);
    require_atoms(atoms, func);
    py::list dense = rebuilt(atoms);
    return finish(np().attr("concatenate")(dense, py::arg("axis") = along), r);
}

py::object compressed_weighted_mean(py::object atoms, py::object weights, py::object recompress_method,
                                    py::object recompress_rank_ratio, py::object recompress_max_rank) {
    const char* func = "compressed_weighted_mean";
    Recompress r = recompress_settings(recompress_method, recompress_rank_ratio, recompress_max_rank, func);
    require_atoms(atoms, func);
    const size_t n = py::len(atoms);
    if (weights.is_none()) {
        py::list equal;
        for (size_t i = 0; i < n; ++i) equal.append(py::float_(1.0 / static_cast<double>(n)));
        weights = equal;
    }
    const size_t given = py::len(weights);
    if (given != n)
        throw py::value_error("len(weights)=" + std::to_string(given) + " != len(atoms)=" + std::to_string(n));
    py::list shares = normalised(weights);

    py::list dense = rebuilt(atoms);
    py::object first = dense[0];
    py::object reference = first.attr("shape");
    py::object acc = np().attr("zeros")(reference, py::arg("dtype") = first.attr("dtype"));
    // Pairs stop at the shorter side, as zip does, should atoms yield fewer
    // arrays than its length promised.
    const size_t pairs = std::min(py::len(shares), py::len(dense));
    for (size_t i = 0; i < pairs; ++i) {
        py::object arr = dense[i];
        py::object shape = arr.attr("shape");
        if (!shape.equal(reference))
            throw py::value_error("Atom shape mismatch: " + std::string(py::str(shape)) + " vs " +
                                  std::string(py::str(reference)));
        // numpy's own promotion for the product, same-kind casting for +=.
        py::object product = py_mul(arr, shares[i]);
        PyObject* sum = PyNumber_InPlaceAdd(acc.ptr(), product.ptr());
        if (sum == nullptr) throw py::error_already_set();
        acc = py::reinterpret_steal<py::object>(sum);
    }
    return finish(acc, r);
}

}  // namespace zorv::corelith
