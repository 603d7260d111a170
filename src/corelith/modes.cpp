// Mode-n matricization and the n-mode product the Tucker codec is built on.
#include "common/args.hpp"
#include "corelith/arrays.hpp"
#include "corelith/codecs.hpp"

namespace zorv::corelith {

// Moves axis k to the front and flattens the rest. For example, shape (2, 3, 4) at mode 1 gives
// (3, 8).
py::object unfold(py::object tensor, py::object mode) {
    py::int_ k = to_int(mode, "_unfold", "mode");
    py::object moved = np().attr("moveaxis")(tensor, k, 0);
    py::object size = py::tuple(tensor.attr("shape"))[k];
    return moved.attr("reshape")(size, -1);
}

// Rebuilds the moved shape (shape[k], then the other sizes in order), reshapes, and moves axis 0
// back to k. Example: (3, 8) with shape (2, 3, 4) and mode 1 is reshaped to (3, 2, 4), then
// becomes (2, 3, 4).
py::object fold(py::object matrix, py::object mode, py::object shape) {
    const int64_t k = to_int64(mode, "_fold", "mode");
    require_exact(shape, Kind::Tuple, "_fold", "shape");
    py::tuple sizes = py::reinterpret_borrow<py::tuple>(shape);
    py::list full;
    full.append(sizes[py::int_(k)]);
    for (int64_t i = 0; i < static_cast<int64_t>(sizes.size()); ++i)
        if (i != k) full.append(sizes[static_cast<size_t>(i)]);
    return np().attr("moveaxis")(matrix.attr("reshape")(full), 0, k);
}

// Replaces size k with the matrix's row count, then computes matrix @ unfold and folds back.
// Example: tensor (2, 3, 4), matrix (5, 3), mode 1 gives (5, 8), which folds to (2, 5, 4). The
// helpers are looked up on the module, so rebinding them is honoured.
py::object mode_dot(py::object tensor, py::object matrix, py::object mode) {
    py::int_ k = to_int(mode, "_mode_dot", "mode");
    py::list sizes(tensor.attr("shape"));
    sizes[k] = py::tuple(matrix.attr("shape"))[0];
    py::object unfolded = module_attr("_unfold")(tensor, k);
    PyObject* product = PyNumber_MatrixMultiply(matrix.ptr(), unfolded.ptr());
    if (product == nullptr) throw py::error_already_set();
    return module_attr("_fold")(py::reinterpret_steal<py::object>(product), k, py::tuple(sizes));
}

}  // namespace zorv::corelith
