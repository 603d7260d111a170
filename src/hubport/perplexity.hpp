// Sliding-window perplexity of a checkpoint's causal LM on the wikitext-2 test
// split, with its own weights or with a given state dict.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv {
namespace hubport {
namespace py = pybind11;

py::object load_wikitext_ids(py::object model_dir, py::object max_tokens);
double perplexity_from_state_dict(py::object model_dir, py::object state_dict, py::object max_tokens,
                                  py::object window, py::object stride);

}  // namespace hubport
}  // namespace zorv
