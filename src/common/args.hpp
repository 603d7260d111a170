// Argument checks shared by every module: parameters declared as text, bytes,
// tuple, list, map or memory view must be exactly that kind; integers and reals
// accept any real number and convert it before the body runs.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace zorv {
namespace py = pybind11;

enum class Kind { Str, Bytes, Tuple, List, Dict, MemoryView };

// Python's own name for an object's type ("int", "numpy.ndarray", ...).
std::string type_name(py::handle obj);

// TypeError "<func>() argument '<param>' must be <expected>, not <received>".
[[noreturn]] void raise_kind_error(const char* func, const char* param, const char* expected,
                                   py::handle received);

void require_exact(py::handle obj, Kind kind, const char* func, const char* param);
// As require_exact, but None passes too.
void require_exact_or_none(py::handle obj, Kind kind, const char* func, const char* param);

// True for numbers that have a real value: int, bool, float, numpy scalars,
// Fraction, Decimal; false for text, bytes and complex numbers.
bool is_real_number(py::handle obj);

// Integer parameter: any real number, converted like int() (2.9 gives 2);
// NaN and infinities raise the interpreter's own conversion errors.
py::int_ to_int(py::handle obj, const char* func, const char* param);
int64_t to_int64(py::handle obj, const char* func, const char* param);

// Real parameter: any real number, held as a double.
double to_real(py::handle obj, const char* func, const char* param);

}  // namespace zorv
