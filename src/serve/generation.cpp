#include "common/args.hpp"
#include "common/context.hpp"
#include "common/imports.hpp"
#include "serve/serve.hpp"

#include <mutex>

namespace zorv::serve {

namespace {

// The active adapter (and whether adapters are disabled) is one setting of the
// resident model shared by every request: one request's activation and
// generation must not interleave with another's. Waiting happens with the GIL
// released, so queued requests never block the interpreter.
std::mutex generation_mutex;

class GenerationLock {
public:
    GenerationLock() {
        py::gil_scoped_release nogil;
        lock_.lock();
    }

private:
    std::unique_lock<std::mutex> lock_{generation_mutex, std::defer_lock};
};

py::dict generation_kwargs(py::object self, py::object budget, double temperature, py::object tokenizer) {
    py::dict kw;
    if (budget.is_none() || !truthy(budget)) budget = self.attr("cfg").attr("max_new_tokens");
    kw["max_new_tokens"] = budget;
    kw["do_sample"] = py::bool_(temperature > 0.0);
    // Never below 1e-5; NaN compares false and passes unchanged.
    kw["temperature"] = py::float_(1e-5 > temperature ? 1e-5 : temperature);
    kw["pad_token_id"] = tokenizer.attr("eos_token_id");
    return kw;
}

}  // namespace

py::list servable(py::object self) {
    py::object names = self.attr("adapter_names");
    py::list out;
    if (py::len(names) == 0) out.append("base");
    for (py::handle n : names) out.append(n);
    return out;
}

py::object generate(py::object self, py::object model_name, py::object messages, py::object max_new_tokens,
                    py::object temperature) {
    require_exact(model_name, Kind::Str, "generate", "model_name");
    require_exact(messages, Kind::List, "generate", "messages");
    py::object budget = max_new_tokens.is_none() ? py::object(py::none())
                                                 : py::object(to_int(max_new_tokens, "generate", "max_new_tokens"));
    const double temp = real_arg(temperature);
    py::object torch = import_module("torch");

    py::object model = self.attr("model");
    py::object tokenizer = self.attr("tokenizer");
    py::object output;
    py::object prompt_len;
    {
        GenerationLock lock;
        py::object names = self.attr("adapter_names");
        const bool has_adapters = py::len(names) != 0;
        if (has_adapters && names.contains(model_name)) model.attr("set_adapter")(model_name);

        py::object prompt = tokenizer.attr("apply_chat_template")(messages, py::arg("tokenize") = false,
                                                                  py::arg("add_generation_prompt") = true);
        py::object enc = tokenizer(prompt, py::arg("return_tensors") = "pt").attr("to")(self.attr("device"));
        py::dict kw = generation_kwargs(self, budget, temp, tokenizer);
        py::dict call_kw;
        for (auto item : enc.attr("items")()) call_kw[item[py::int_(0)]] = item[py::int_(1)];
        for (auto item : kw) call_kw[item.first] = item.second;
        auto run = [&](py::object) { output = model.attr("generate")(**call_kw); };

        with_context(torch.attr("no_grad")(), [&](py::object) {
            if (model_name.equal(py::str("base")) && has_adapters && py::hasattr(model, "disable_adapter"))
                with_context(model.attr("disable_adapter")(), run);
            else
                run(py::none());
        });
        prompt_len = enc[py::str("input_ids")].attr("shape")[py::int_(1)];
    }
    // Only the new tokens: the prompt is cut off by its length in tokens.
    py::object first = output[py::int_(0)];
    PyObject* tail = PySlice_New(prompt_len.ptr(), nullptr, nullptr);
    if (tail == nullptr) throw py::error_already_set();
    py::object fresh = first[py::reinterpret_steal<py::object>(tail)];
    py::object text = tokenizer.attr("decode")(fresh, py::arg("skip_special_tokens") = true);
    if (!text.is_none() && !PyUnicode_Check(text.ptr()))
        throw py::type_error("decode() returned " + type_name(text) + ", not str");
    return text;
}

}  // namespace zorv::serve
