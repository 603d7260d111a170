// Host RAM: /proc/meminfo on Linux, GlobalMemoryStatusEx on Windows, nothing elsewhere.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv::agent {
namespace py = pybind11;

// Field name (untrimmed) -> first number x 1024, in file order; empty without the file.
py::dict read_linux_meminfo();
// total_bytes, available_bytes, used_bytes from kernel32, or an empty map.
py::dict windows_memory();
// The Linux figures when the file gives any, else the Windows probe's result.
py::object cpu_ram();

}  // namespace zorv::agent
