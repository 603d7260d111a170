/*
 * Implements `_blocks`, an iterator object holding a memoryview and a block length that slices the
 * next block off the view on each advance. Length and step are read on the first __next__, not at
 * creation, so their errors surface at the first advance. The last block may be short, and the
 * view is released once exhausted.
 */
#include "dedup/block_views.hpp"

#include "common/args.hpp"

namespace zorv::dedup {

namespace {

// off is the start of the next slice; done marks exhaustion or a failed start.
struct BlockViews {
    py::object buf;
    py::int_ block;
    bool started = false;
    bool done = false;
    Py_ssize_t n = 0, off = 0, step = 0;

    // Length and step are settled at the first advance, as a generator would:
    // a zero step fails there, a negative one yields nothing.
    void start() {
        started = true;
        n = PyObject_Length(buf.ptr());
        if (n < 0) {
            done = true;
            throw py::error_already_set();
        }
        int overflow = 0;
        long long b = PyLong_AsLongLongAndOverflow(block.ptr(), &overflow);
        // A negative step yields nothing, as range(0, n, step) would.
        if (overflow < 0 || (overflow == 0 && b < 0)) {
            done = true;
        } else if (overflow == 0 && b == 0) {
            done = true;
            throw py::value_error("range() arg 3 must not be zero");
        } else {
            // A step beyond Py_ssize_t is clamped, making one block of the whole view.
            step = (overflow > 0 || b > PY_SSIZE_T_MAX) ? PY_SSIZE_T_MAX : static_cast<Py_ssize_t>(b);
        }
    }

    py::object next() {
        if (!started) start();
        if (done || off >= n) {
            done = true;
            buf = py::object();  // let go of the caller's memory once exhausted
            throw py::stop_iteration();
        }
        // Written to avoid overflowing off + step: n=10 with step 4 gives [0,4), [4,8), [8,10).
        Py_ssize_t stop = (step >= n - off) ? n : off + step;
        PyObject* view = PySequence_GetSlice(buf.ptr(), off, stop);
        if (view == nullptr) throw py::error_already_set();
        off = stop;
        return py::reinterpret_steal<py::object>(view);
    }
};

}  // namespace

void register_block_views(py::module_& m) {
    // Skips registration when the type is already known.
    if (py::detail::get_type_info(typeid(BlockViews), false)) return;
    py::class_<BlockViews> cls(py::handle(), "_blocks_iterator", py::module_local());
    cls.def("__iter__", [](py::object self) { return self; }).def("__next__", &BlockViews::next);
    cls.attr("__module__") = m.attr("__name__");
}

py::object blocks(py::object buf, py::object block) {
    require_exact(buf, Kind::MemoryView, "_blocks", "buf");
    BlockViews it;
    it.block = to_int(block, "_blocks", "block");
    it.buf = std::move(buf);
    return py::cast(std::move(it));
}

}  // namespace zorv::dedup
