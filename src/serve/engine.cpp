/*
 * Loads the engine's tokenizer and base causal language model, then attaches the configured LoRA
 * adapters to that one base through PEFT. `load` reads `self.cfg` (base, adapters, precision,
 * cache_dir) and writes tokenizer, device, model, base_vram, total_vram and, through
 * `attach_adapters`, adapter_names. Every source goes through `_resolve`: an existing local path
 * is used as it stands, anything else is handed to the hub port's snapshot. The order of steps
 * matters: the hub cache is chosen before torch or transformers is imported, and GPU memory is
 * read before and after the base loads.
 */
#include "common/args.hpp"
#include "common/context.hpp"
#include "common/imports.hpp"
#include "serve/serve.hpp"

namespace zorv::serve {

namespace {

// Imported at each call; Python's module cache returns the same module after the first import.
py::module_ hubport() { return py::module_::import("quendrel_zorv.hubport"); }

// `_vram_bytes() or 0`
py::object vram_or_zero(py::module_& mod) {
    // Looked up on the module at each call, and None (no CUDA) becomes 0 so that readings can be
    // subtracted.
    py::object v = mod.attr("_vram_bytes")();
    return truthy(v) ? v : py::int_(0);
}

py::str not_an_adapter(py::handle src) {
    return py::str("'") + py::str(src) +
           py::str("' is not a LoRA adapter (no adapter_config.json). serve needs LoRA/PEFT adapters; full fine-tunes "
           "are not swappable deltas. Store those with `add-base` instead.");
}

// Attaches every configured adapter to the one base model, in the map's order.
// Each name is recorded once its adapter has loaded; the wrapper is returned
// only when all of them have.
py::object attach_adapters(py::object self, py::object base_model, py::object adapters) {
    // `load` calls this only with a non-empty map, so the wrapper below is set by the time `eval`
    // runs.
    py::object peft_model_cls = import_from("peft", "PeftModel");
    py::object peft_model = py::none();
    for (py::handle item : adapters.attr("items")()) {
        py::object name = item[py::int_(0)];
        py::object src = item[py::int_(1)];
        py::object ad = self.attr("_resolve")(src);
        py::str ad_text(ad);
        try {
            // The first adapter wraps the base model; each later one is loaded into that same
            // wrapper under its own name.
            if (peft_model.is_none()) {
                peft_model = peft_model_cls.attr("from_pretrained")(base_model, ad_text, py::arg("adapter_name") = name);
            } else {
                peft_model.attr("load_adapter")(ad_text, py::arg("adapter_name") = name);
            }
        } catch (py::error_already_set& e) {
            // Only a ValueError that mentions adapter_config.json is reworded; any other error
            // propagates as it was raised.
            if (!e.matches(PyExc_ValueError) || !py::str(e.value()).contains("adapter_config.json")) throw;
            // Inside this scope the new RuntimeError gets the ValueError as its context.
            HandlingError handling(e);
            raise_error(PyExc_RuntimeError, not_an_adapter(src));
        }
        self.attr("adapter_names").attr("append")(name);
    }
    peft_model.attr("eval")();
    return peft_model;
}

}  // namespace

py::object load(py::object self) {
    py::module_ hub = hubport();
    py::module_ mod = this_module();
    py::object cfg = self.attr("cfg");

    // The hub cache must be chosen before any model library is imported.
    py::object cache_dir = cfg.attr("cache_dir");
    if (truthy(cache_dir)) hub.attr("ensure_cache")(cache_dir);
    // The resolved choice replaces "auto" in the config before `_precision_kwargs` reads it; for
    // example, CUDA with bitsandbytes importable gives "int8".
    if (cfg.attr("precision").attr("lower")().equal(py::str("auto"))) cfg.attr("precision") = mod.attr("_auto_precision")();

    py::object torch = import_module("torch");
    py::object auto_model = import_from("transformers", "AutoModelForCausalLM");
    py::object auto_tokenizer = import_from("transformers", "AutoTokenizer");

    // Resolved once, so the tokenizer and the model load from the same directory.
    py::str base_dir(self.attr("_resolve")(cfg.attr("base")));
    self.attr("tokenizer") = auto_tokenizer.attr("from_pretrained")(base_dir);
    py::dict kwargs = self.attr("_precision_kwargs")();

    // On a machine without CUDA both readings are 0, so base_vram stays 0.
    py::object before = vram_or_zero(mod);
    py::object model = auto_model.attr("from_pretrained")(base_dir, **kwargs);
    if (truthy(torch.attr("cuda").attr("is_available")())) {
        self.attr("device") = "cuda";
        // Quantised models were placed by the library's device map; only whole fp32/fp16 models move.
        if (!kwargs.contains("quantization_config") && !kwargs.contains("device_map")) model = model.attr("to")("cuda");
    }
    model.attr("eval")();
    self.attr("base_vram") = vram_or_zero(mod) - before;

    py::object adapters = cfg.attr("adapters");
    // With adapters configured, `model` is the PEFT wrapper; otherwise it is the bare base.
    self.attr("model") = truthy(adapters) ? attach_adapters(self, model, adapters) : model;
    // Read after the adapters are attached, so it includes them on top of base_vram.
    self.attr("total_vram") = vram_or_zero(mod);
    return self;
}

py::object resolve(py::object self, py::object source) {
    (void)self;
    require_exact(source, Kind::Str, "_resolve", "source");
    py::object path_cls = import_from("pathlib", "Path");
    py::module_ hub = hubport();
    py::object path = path_cls(source);
    // A path that exists wins over a hub name of the same text.
    if (truthy(path.attr("exists")())) return path;
    return hub.attr("snapshot")(source);
}

}  // namespace zorv::serve
