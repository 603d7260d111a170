/*
 * Plain float32 loops for delta arithmetic: an elementwise difference, and float64 sums of squared
 * difference and squared reference. The sums add onto the caller's totals, so an array can be fed
 * in chunks.
 */
#include "deltalib/kernels.hpp"

namespace zorv::deltalib {

void subtract_f32(const float* a, const float* b, float* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = a[i] - b[i];
}

// Four running sums per quantity keep the float64 adds independent (and the
// rounding close to numpy's pairwise sum).
void error_sums_f32(const float* x, const float* y, size_t n, double* num, double* den) {
    double s[4] = {0, 0, 0, 0}, e[4] = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int k = 0; k < 4; ++k) {
            // The difference and the square are computed in float32; only the product is widened.
            const float d = x[i + k] - y[i + k];
            s[k] += static_cast<double>(d * d);
            e[k] += static_cast<double>(y[i + k] * y[i + k]);
        }
    }
    // A tail of fewer than four elements goes into the first lane.
    for (; i < n; ++i) {
        const float d = x[i] - y[i];
        s[0] += static_cast<double>(d * d);
        e[0] += static_cast<double>(y[i] * y[i]);
    }
    *num += (s[0] + s[1]) + (s[2] + s[3]);
    *den += (e[0] + e[1]) + (e[2] + e[3]);
}

void energy_f32(const float* y, size_t n, double* sum) {
    double e[4] = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int k = 0; k < 4; ++k) e[k] += static_cast<double>(y[i + k] * y[i + k]);
    for (; i < n; ++i) e[0] += static_cast<double>(y[i] * y[i]);
    *sum += (e[0] + e[1]) + (e[2] + e[3]);
}

}  // namespace zorv::deltalib
