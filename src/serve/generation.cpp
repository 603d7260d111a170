#include "common/args.hpp"
#include "common/context.hpp"
#include "common/imports.hpp"
#include "serve/serve.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

namespace zorv::serve {

namespace {

// The active adapter (and whether adapters are disabled) is one setting of the
// resident model shared by every request: one request's activation and
// generation must not interleave with another's. Requests queue for that
// section in arrival order and wait with the GIL released, so queued requests
// never block the interpreter.
//
// The thread that finds the section free runs its own request and then the
// ones queued behind it by then, before handing the section to the next
// waiter. Generation is interpreter-bound and keeps its working set hot in one
// core's caches; a different thread per request (each framework worker waking
// on another core) made every generation pull it across, ~40% slower.
struct Job {
    const std::function<void()>* work;
    bool done = false;
    bool lead = false;  // this job's thread runs the queue now
    std::exception_ptr error;
    std::condition_variable wake;
};

std::mutex queue_mutex;  // guards the fields below and each Job's flags; never held with a Python call
std::deque<Job*> queue;  // waiting jobs, oldest first; non-empty only while a thread leads
bool leading = false;

void run_job(Job& job) {
    try {
        (*job.work)();
    } catch (...) {
        job.error = std::current_exception();
    }
}

// Runs the queue from `own` (its head) while holding the GIL: `own`, then the
// jobs already waiting when it is done; the next waiter leads after that.
void lead_queue(Job& own) {
    size_t extra = 0;
    bool own_done = false;
    for (;;) {
        Job* next;
        {
            std::lock_guard<std::mutex> lk(queue_mutex);
            if (own_done && (extra == 0 || queue.empty())) {
                if (queue.empty()) {
                    leading = false;
                } else {
                    queue.front()->lead = true;
                    queue.front()->wake.notify_one();
                }
                return;
            }
            if (own_done) --extra;
            next = queue.front();
            queue.pop_front();
        }
        run_job(*next);
        std::lock_guard<std::mutex> lk(queue_mutex);
        if (next == &own) {
            own_done = true;
            extra = queue.size();
        } else {
            next->done = true;
            next->wake.notify_one();
        }
    }
}

// Runs `work` (GIL held) inside the one section.
void run_exclusive(const std::function<void()>& work) {
    Job job;
    job.work = &work;
    {
        py::gil_scoped_release nogil;
        std::unique_lock<std::mutex> lk(queue_mutex);
        queue.push_back(&job);
        if (!leading) leading = job.lead = true;
        job.wake.wait(lk, [&] { return job.done || job.lead; });
    }
    if (!job.done) lead_queue(job);
    if (job.error) std::rethrow_exception(job.error);
}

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
    run_exclusive([&] {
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
    });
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
