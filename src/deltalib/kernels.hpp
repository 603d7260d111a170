// Fused elementwise passes over float32 buffers; no Python object is touched,
// so callers release the GIL around them.
#pragma once

#include <cstddef>

namespace zorv::deltalib {

// out[i] = a[i] - b[i]
void subtract_f32(const float* a, const float* b, float* out, size_t n);

// Adds sum((x - y)^2) to *num and sum(y^2) to *den: squares in float32, sums in float64.
void error_sums_f32(const float* x, const float* y, size_t n, double* num, double* den);

// Adds sum(y^2) to *sum: squares in float32, summed in float64.
void energy_f32(const float* y, size_t n, double* sum);

}  // namespace zorv::deltalib
