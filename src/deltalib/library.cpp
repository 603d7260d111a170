/*
 * Implements the delta library's methods and its reconstruction error behind the Python records of
 * the deltalib module. add_finetune turns each fine-tuned tensor into a float32 delta from the
 * base, or keeps the whole tensor when the base lacks it. It compresses that delta through the
 * corelith names bound on the module and files a CompressedDelta under the model id. reconstruct
 * reverses this by decompressing each delta and adding the base back. The byte counters reach one
 * another through the Python objects, so a replaced method or module attribute is what gets
 * counted, and dense float32 loops run with the GIL released.
 */
#include "deltalib/library.hpp"

#include "common/args.hpp"
#include "common/pysum.hpp"
#include "deltalib/kernels.hpp"

#include <cmath>
#include <limits>

namespace zorv::deltalib {

namespace {

// Names bound from corelith, numpy and the records are looked up at every call,
// so callers that replace them are honoured.
py::module_ this_module() { return py::module_::import("quendrel_zorv.deltalib"); }
py::module_ numpy() { return py::module_::import("numpy"); }

// Renders a shape as its tuple text, such as (3, 4); a list shape is converted to a tuple first.
std::string shape_text(py::handle shape) { return py::str(py::tuple(py::reinterpret_borrow<py::object>(shape))); }

// The shape check numpy's broadcasting would skip: a delta is only defined
// between tensors of one shape.
void require_same_shape(py::handle name, py::handle a, py::handle b, const char* what_a, const char* what_b) {
    // Shapes are compared as tuples, so (3, 4) against (4, 3) raises ValueError naming the tensor
    // before any arithmetic is done on the pair.
    py::object sa = a.attr("shape"), sb = b.attr("shape");
    if (!py::tuple(sa).equal(py::tuple(sb)))
        throw py::value_error("tensor " + std::string(py::repr(name)) + ": " + what_a + " shape " + shape_text(sa) +
                              " does not match " + what_b + " shape " + shape_text(sb));
}

// The fast path needs a float32 ndarray laid out in C order, so that its buffer can be read as n
// consecutive floats.
bool is_c_float32(py::module_& np, py::handle arr) {
    return py::isinstance(arr, np.attr("ndarray")) && arr.attr("dtype").equal(np.attr("float32")) &&
           arr.attr("flags").attr("c_contiguous").cast<bool>();
}

const float* f32_data(py::handle arr) {
    // The first item of the array interface's data pair is the buffer address as an integer.
    py::tuple data = arr.attr("__array_interface__")["data"];
    return reinterpret_cast<const float*>(data[0].cast<uintptr_t>());
}

// float32(w) - float32(base): both operands are converted before subtracting,
// so integer fine-tunes cannot wrap and 16-bit ones are not rounded first.
py::object float32_delta(py::module_& np, py::handle w, py::handle b) {
    if (is_c_float32(np, w) && is_c_float32(np, b)) {
        // The output takes the fine-tune's shape; the caller has already checked that the base has
        // the same shape.
        py::object out = np.attr("empty")(w.attr("shape"), py::arg("dtype") = np.attr("float32"));
        const float* x = f32_data(w);
        const float* y = f32_data(b);
        float* o = const_cast<float*>(f32_data(out));
        const size_t n = w.attr("size").cast<size_t>();
        // Released only after every Python call is done, because the kernel reads raw buffers
        // alone; the guard is declared last, so the GIL is retaken before the other locals are
        // released.
        py::gil_scoped_release nogil;
        subtract_f32(x, y, o, n);
        return out;
    }
    // numpy casts both inputs to float32 chunk by chunk inside the ufunc: still one pass, no full temporary.
    return np.attr("subtract")(w, b, py::arg("dtype") = np.attr("float32"), py::arg("casting") = "unsafe");
}

py::object as_float32(py::module_& np, py::handle v) {
    return v.attr("astype")(np.attr("float32"), py::arg("copy") = false);
}

// A C-contiguous view of a float32 value, copying only when it has to. A 0-d
// value comes back with shape (1,): compare shapes before this.
py::object c_contiguous(py::module_& np, py::handle x) { return np.attr("ascontiguousarray")(x); }

}  // namespace

// Every tensor is compressed before anything is stored, so an error on any tensor leaves deltas
// untouched; a repeated model_id replaces the earlier record.
py::object add_finetune(py::object self, py::object model_id, py::object finetuned) {
    require_exact(model_id, Kind::Str, "add_finetune", "model_id");
    require_exact(finetuned, Kind::Dict, "add_finetune", "finetuned");
    py::module_ mod = this_module();
    py::module_ np = numpy();
    py::object base = self.attr("base");
    py::dict records;
    for (auto item : py::reinterpret_borrow<py::dict>(finetuned)) {
        py::handle name = item.first;
        py::handle w = item.second;
        py::object delta;
        if (base.contains(name)) {
            py::object b = base[name];
            require_same_shape(name, w, b, "fine-tune", "base");
            delta = float32_delta(np, w, b);
        } else {
            // A tensor the base lacks is kept whole as float32; reconstruct returns it as it is,
            // because base.get gives None for it.
            delta = w.attr("astype")(np.attr("float32"));
        }
        py::object record;
        // Tensors with fewer than two dimensions are stored uncompressed; tensors with two or more
        // dimensions take one of the two compressed routes.
        if (w.attr("ndim").cast<long>() < 2) {
            record = mod.attr("compress")(delta, mod.attr("CompressionMethod").attr("NONE"));
        } else {
            py::object energy = self.attr("energy");
            py::object max_rank = self.attr("max_rank");
            if (!energy.is_none()) {
                // A falsy max_rank, such as 0, reaches the energy route as None.
                py::object cap = PyObject_IsTrue(max_rank.ptr()) ? max_rank : py::object(py::none());
                record = mod.attr("svd_compress_energy")(delta, py::arg("energy") = energy, py::arg("max_rank") = cap);
            } else {
                // With energy unset, the library's configured method and max_rank are used.
                record = mod.attr("compress")(delta, self.attr("method"), py::arg("max_rank") = max_rank);
            }
        }
        records[name] = record;
    }
    py::object delta_record = mod.attr("CompressedDelta")(py::arg("model_id") = model_id, py::arg("tensors") = records,
                                                          py::arg("base_id") = self.attr("base_id"));
    self.attr("deltas")[model_id] = delta_record;
    return delta_record;
}

py::dict reconstruct(py::object self, py::object model_id) {
    require_exact(model_id, Kind::Str, "reconstruct", "model_id");
    py::module_ mod = this_module();
    // An unknown model_id raises KeyError from the deltas dict.
    py::object record = self.attr("deltas")[model_id];
    py::object base = self.attr("base");
    py::dict result;
    for (auto item : py::dict(record.attr("tensors"))) {
        // Each decompressed delta is added to the base tensor of the same name; names that only
        // the fine-tune had come back as the stored tensor alone.
        py::object d = mod.attr("decompress")(item.second);
        py::object b = base.attr("get")(item.first);
        result[item.first] = b.is_none() ? d : py_add(b, d);
    }
    return result;
}

py::int_ delta_stored_bytes(py::object self) {
    // Starts from int 0, so a record with no tensors totals 0.
    py::object total = py::int_(0);
    for (auto record : py::dict(self.attr("tensors")).attr("values")())
        total = py_add(total, record.attr("compressed_size_bytes"));
    return integer_total(total);
}

py::int_ nbytes(py::object sd) {
    require_exact(sd, Kind::Dict, "_nbytes", "sd");
    py::object total = py::int_(0);
    for (auto item : py::reinterpret_borrow<py::dict>(sd)) {
        // Element count times element size: a (1024, 1024) float32 array gives 1048576 * 4 =
        // 4194304 bytes.
        py::object size = to_int(item.second.attr("size"), "_nbytes", "size");
        total = py_add(total, py_mul(size, item.second.attr("dtype").attr("itemsize")));
    }
    return integer_total(total);
}

// Goes through the module's _nbytes, so a replacement bound there is used.
py::int_ base_bytes(py::object self) { return this_module().attr("_nbytes")(self.attr("base")); }

py::int_ naive_bytes(py::object /*self*/, py::object finetunes) {
    require_exact(finetunes, Kind::Dict, "naive_bytes", "finetunes");
    py::object count = this_module().attr("_nbytes");
    py::object total = py::int_(0);
    // Each fine-tune is counted as a full dense dict, so three fine-tunes of 4194304 bytes each
    // give 12582912.
    for (auto item : py::reinterpret_borrow<py::dict>(finetunes)) total = py_add(total, count(item.second));
    return integer_total(total);
}

py::int_ library_stored_bytes(py::object self) {
    // The base is counted once, and then each record's own stored_bytes is added.
    py::object total = self.attr("base_bytes")();
    py::object deltas = py::int_(0);
    for (auto record : self.attr("deltas").attr("values")()) deltas = py_add(deltas, record.attr("stored_bytes")());
    return integer_total(py_add(total, deltas));
}

py::dict summary(py::object self, py::object finetunes) {
    require_exact(finetunes, Kind::Dict, "summary", "finetunes");
    py::object naive = self.attr("naive_bytes")(finetunes);
    py::object stored = self.attr("stored_bytes")();
    py::dict out;
    out["n_models"] = py::int_(py::len(finetunes));
    out["base_bytes"] = self.attr("base_bytes")();
    out["naive_total_bytes"] = naive;
    out["quendrel_zorv_bytes"] = stored;
    out["overall_ratio"] = ratio_or(naive, stored, py::float_(std::numeric_limits<double>::infinity()));
    // The stored total minus a fresh base_bytes call: with stored 4300000 and base 4194304,
    // delta_only_bytes is 105696.
    PyObject* delta_only = PyNumber_Subtract(stored.ptr(), self.attr("base_bytes")().ptr());
    if (delta_only == nullptr) throw py::error_already_set();
    out["delta_only_bytes"] = py::reinterpret_steal<py::object>(delta_only);
    return out;
}

// Relative Frobenius error of a against the reference b. Every name in a must also be in b, or
// indexing db raises KeyError. Both loops add into the same num and den.
double reconstruction_error(py::object a, py::object b) {
    require_exact(a, Kind::Dict, "reconstruction_error", "a");
    require_exact(b, Kind::Dict, "reconstruction_error", "b");
    py::module_ np = numpy();
    py::dict da = a, db = b;
    double num = 0.0, den = 0.0;
    for (auto item : da) {
        py::object x = as_float32(np, item.second);
        py::object y = as_float32(np, db[item.first]);
        // Shapes are compared on the float32 views, before c_contiguous can turn a 0-d value into
        // shape (1,).
        require_same_shape(item.first, x, y, "reconstruction", "reference");
        x = c_contiguous(np, x);
        y = c_contiguous(np, y);
        const float* px = f32_data(x);
        const float* py_ = f32_data(y);
        const size_t n = y.attr("size").cast<size_t>();
        // Scoped to this iteration and declared last, so the GIL is retaken before x and y are
        // released.
        py::gil_scoped_release nogil;
        error_sums_f32(px, py_, n, &num, &den);
    }
    // A reference tensor the reconstruction lacks counts as rebuilt as zeros.
    for (auto item : db) {
        if (da.contains(item.first)) continue;
        // Here y stands for both the error and the reference, so num and den each grow by
        // sum(y^2).
        py::object y = c_contiguous(np, as_float32(np, item.second));
        const float* py_ = f32_data(y);
        const size_t n = y.attr("size").cast<size_t>();
        double energy = 0.0;
        {
            py::gil_scoped_release nogil;
            energy_f32(py_, n, &energy);
        }
        num += energy;
        den += energy;
    }
    // For x = [1, 1] against y = [1, 2], num = 1 and den = 5, so the result is about 0.447. The
    // 1e-12 keeps an all-zero reference from dividing by zero, and two empty dicts give 0.
    return std::sqrt(num) / (std::sqrt(den) + 1e-12);
}

}  // namespace zorv::deltalib
