// The whole telemetry report and its JSON text.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv::agent {
namespace py = pybind11;

// agent, host, memory and coverage, every probe run afresh on the caller's thread.
py::dict scan(py::object vault_path);

// json.dumps(report, indent=2, sort_keys=True) of exactly a dict.
py::object to_json(py::object report);

}  // namespace zorv::agent
