// The lazy cutter behind `_blocks`: an iterator of memory-view slices that
// reads nothing from the view until the first block is asked for.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv::dedup {
namespace py = pybind11;

// Registers the iterator type (once per interpreter, kept out of the module namespace).
void register_block_views(py::module_& m);

// _blocks(buf, block): checks the argument kinds now, cuts on first advance.
py::object blocks(py::object buf, py::object block);

}  // namespace zorv::dedup
