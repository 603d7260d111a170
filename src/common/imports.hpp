// Heavy libraries (torch, transformers, safetensors, gguf, fastapi, ...) are
// imported inside the calls that use them, at every call, after the arguments
// are checked. These go through the interpreter's import machinery, so
// sys.modules entries (the cache, and fakes in tests) are honoured.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv {
namespace py = pybind11;

// `import name` (dotted names give the submodule itself).
py::object import_module(const char* name);

// `from module import name`: an attribute of the module, else its submodule of
// that name, else the interpreter's ImportError "cannot import name ...".
py::object import_from(const char* module, const char* name);

// importlib.util.find_spec(name) is not None: installed, found without importing.
bool module_available(const char* name);

}  // namespace zorv
