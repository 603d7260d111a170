// The adapter server: one resident base model with LoRA adapters attached
// under their names, answering chat requests with the adapter each names.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv::serve {
namespace py = pybind11;

// The module object, so siblings are looked up at every call (callers and
// tests replace them).
py::module_ this_module();

// Sets a Python error of `type` with `message` and throws it; raised inside a
// HandlingError scope it gets the handled error as its context.
[[noreturn]] void raise_error(py::handle type, py::handle message);

// Truth value as Python's `if x:` takes it.
bool truthy(py::handle obj);

// A real parameter: any real number as a double. The interpreter's float
// conversion error names no parameter, and neither does this one.
double real_arg(py::handle obj);

// Interrupts and exit requests are not `Exception`s: no fallback swallows them.
inline bool is_exception(py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Device probes and precision selection (probes.cpp).
py::object vram_bytes();
py::str auto_precision();
py::dict precision_kwargs(py::object self);

// Engine loading (engine.cpp).
py::object load(py::object self);
py::object resolve(py::object self, py::object source);

// Generation (generation.cpp).
py::list servable(py::object self);
py::object generate(py::object self, py::object model_name, py::object messages, py::object max_new_tokens,
                    py::object temperature);

// HTTP application (app.cpp).
py::object build_app(py::object engine);

// Start-up and the VRAM report (startup.cpp).
py::str human(py::object b);
py::object serve(py::object cfg, py::object host, py::object port);

}  // namespace zorv::serve
