/*
 * Device probes and precision selection. `vram_bytes` reports GPU memory allocated by tensors, or
 * None. `auto_precision` picks fp32, int8 or fp16 from what is present, and `precision_kwargs`
 * turns the engine's configured precision into keyword arguments for loading the model.
 */
#include "common/context.hpp"
#include "common/imports.hpp"
#include "serve/serve.hpp"

namespace zorv::serve {

// The probes answer for a machine without the library or device instead of
// failing; only `Exception` errors are turned into that answer.

py::object vram_bytes() {
    try {
        py::object cuda = import_module("torch").attr("cuda");
        if (!truthy(cuda.attr("is_available")())) return py::none();
        // Memory held by tensors on the current CUDA device, in bytes.
        return py::int_(cuda.attr("memory_allocated")());
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return py::none();
    }
}

py::str auto_precision() {
    try {
        // Without CUDA, full precision on the CPU.
        if (!truthy(import_module("torch").attr("cuda").attr("is_available")())) return py::str("fp32");
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return py::str("fp32");
    }
    try {
        // With CUDA, int8 when bitsandbytes can be imported, otherwise fp16.
        import_module("bitsandbytes");
        return py::str("int8");
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return py::str("fp16");
    }
}

py::dict precision_kwargs(py::object self) {
    py::object torch = import_module("torch");
    py::object configured = self.attr("cfg").attr("precision");
    // Compared case-insensitively: "FP16" selects the same branch as "fp16".
    py::object prec = configured.attr("lower")();
    py::dict out;
    if (prec.equal(py::str("fp32"))) {
        out["dtype"] = torch.attr("float32");
        return out;
    }
    if (prec.equal(py::str("fp16"))) {
        out["dtype"] = torch.attr("float16");
        return out;
    }
    if (prec.equal(py::str("int8")) || prec.equal(py::str("int4"))) {
        py::object bnb_config;
        try {
            bnb_config = import_from("transformers", "BitsAndBytesConfig");
        } catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
            HandlingError handling(e);
            // The RuntimeError keeps the failed import as its context.
            raise_error(PyExc_RuntimeError, py::str("int8/int4 needs transformers + bitsandbytes"));
        }
        if (prec.equal(py::str("int8"))) {
            out["quantization_config"] = bnb_config(py::arg("load_in_8bit") = true);
        } else {
            // int4 stores weights as nf4 and computes in fp16.
            out["quantization_config"] =
                bnb_config(py::arg("load_in_4bit") = true, py::arg("bnb_4bit_compute_dtype") = torch.attr("float16"),
                           py::arg("bnb_4bit_quant_type") = "nf4");
        }
        // Because this is set, load leaves placement to the library's device map and does not move
        // the model to CUDA.
        out["device_map"] = "auto";
        return out;
    }
    // Any other text, "bf16" for example, raises a ValueError that quotes the configured value as
    // it was written.
    throw py::value_error("unknown precision '" + std::string(py::str(configured)) + "'");
}

}  // namespace zorv::serve
