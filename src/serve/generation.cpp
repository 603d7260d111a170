#include "common/args.hpp"
#include "common/context.hpp"
#include "common/imports.hpp"
#include "serve/serve.hpp"

#include <algorithm>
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

// The call's budget, or the configured one when it is none or 0.
py::object effective_budget(py::object self, py::object budget) {
    if (budget.is_none() || !truthy(budget)) return self.attr("cfg").attr("max_new_tokens");
    return budget;
}

py::dict generation_kwargs(py::object budget, double temperature, py::object tokenizer) {
    py::dict kw;
    kw["max_new_tokens"] = budget;
    kw["do_sample"] = py::bool_(temperature > 0.0);
    // Never below 1e-5; NaN compares false and passes unchanged.
    kw["temperature"] = py::float_(1e-5 > temperature ? 1e-5 : temperature);
    kw["pad_token_id"] = tokenizer.attr("eos_token_id");
    return kw;
}

// `getattr(obj, name, None)` that lets through every error but AttributeError.
py::object attr_or_none(py::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// The names model configurations give their context window under; where one
// names several, the smallest holds.
constexpr const char* kWindowKeys[] = {"max_position_embeddings", "n_positions", "max_seq_len",
                                       "seq_length", "max_sequence_length", "n_ctx"};

// The context window of the model's configuration in tokens, or none.
py::object context_window(py::handle model) {
    py::object window = py::none();
    py::object config = attr_or_none(model, "config");
    if (config.is_none()) return window;
    for (const char* key : kWindowKeys) {
        py::object value = attr_or_none(config, key);
        if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()) || value <= py::int_(0)) continue;
        if (window.is_none() || value < window) window = value;
    }
    return window;
}

[[noreturn]] void refuse(py::handle window, py::handle prompt_tokens, py::handle budget, bool lower_bound) {
    const std::string at_least = lower_bound ? "at least " : "";
    py::object total = py::reinterpret_borrow<py::object>(prompt_tokens) + py::reinterpret_borrow<py::object>(budget);
    const std::string message = "this model's context is " + std::string(py::str(window)) +
                                " tokens; the request asks for " + at_least + std::string(py::str(total)) + " (" +
                                at_least + std::string(py::str(prompt_tokens)) + " in the messages, " +
                                std::string(py::str(budget)) + " to generate)";
    throw py::value_error(message);
}

// A prompt of megabytes takes a tokenizer a minute or more (some grow faster
// than its length). One of more characters than sixteen per window position is
// counted in pieces of that size (bounded) and refused as soon as the count
// shows that it cannot fit; only a prompt that may still fit is tokenized
// whole. Pieces end at white space where they can; a cut may still add a token
// or two, hence the slack per cut.
constexpr long long kCharsPerPosition = 16;
constexpr Py_ssize_t kPieceMin = 4096, kPieceMax = Py_ssize_t(1) << 18;
constexpr long long kSlackPerCut = 4;

void refuse_if_surely_too_long(py::handle tokenizer, py::handle prompt, py::handle window, py::handle budget) {
    if (!PyUnicode_Check(prompt.ptr())) return;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(prompt.ptr());
    const long long positions = PyLong_AsLongLong(window.ptr());
    Py_ssize_t piece = kPieceMax;
    if (positions == -1 && PyErr_Occurred()) {
        PyErr_Clear();  // a window beyond 64 bits: the largest pieces
    } else if (positions < kPieceMax / kCharsPerPosition) {
        piece = std::max<Py_ssize_t>(kPieceMin, Py_ssize_t(positions * kCharsPerPosition));
    }
    if (length <= piece) return;

    const int kind = PyUnicode_KIND(prompt.ptr());
    const void* data = PyUnicode_DATA(prompt.ptr());
    long long counted = 0, cuts = 0;
    for (Py_ssize_t start = 0; start < length;) {
        Py_ssize_t end = std::min(length, start + piece);
        if (end < length) {
            for (Py_ssize_t at = end; at > end - piece / 4; --at) {
                if (Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, at))) {
                    end = at;
                    break;
                }
            }
            ++cuts;
        }
        py::object text = py::reinterpret_steal<py::object>(PyUnicode_Substring(prompt.ptr(), start, end));
        if (!text) throw py::error_already_set();
        py::object ids = tokenizer(text, py::arg("add_special_tokens") = false)[py::str("input_ids")];
        counted += static_cast<long long>(py::len(ids));
        const py::int_ at_least(std::max(0LL, counted - kSlackPerCut * cuts));
        if (at_least + py::reinterpret_borrow<py::object>(budget) > py::reinterpret_borrow<py::object>(window))
            refuse(window, at_least, budget, /*lower_bound=*/true);
        start = end;
    }
}

// Transformers may reset a fast tokenizer's truncation or padding on a call,
// which fails while another thread encodes with it: tokenizing takes turns.
std::mutex tokenizer_mutex;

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
    // The prompt needs no adapter: it is rendered and tokenized before the
    // section, so a request that cannot be served is refused without holding it.
    budget = effective_budget(self, budget);
    py::object prompt = tokenizer.attr("apply_chat_template")(messages, py::arg("tokenize") = false,
                                                              py::arg("add_generation_prompt") = true);
    py::object window = context_window(model);
    py::object enc;
    {
        std::unique_lock<std::mutex> turn(tokenizer_mutex, std::defer_lock);
        {
            py::gil_scoped_release nogil;
            turn.lock();
        }
        if (!window.is_none()) refuse_if_surely_too_long(tokenizer, prompt, window, budget);
        enc = tokenizer(prompt, py::arg("return_tensors") = "pt");
    }
    py::object prompt_len = enc[py::str("input_ids")].attr("shape")[py::int_(1)];
    if (!window.is_none() && prompt_len + budget > window)
        refuse(window, prompt_len, budget, /*lower_bound=*/false);
    enc = enc.attr("to")(self.attr("device"));
    py::dict call_kw;
    for (auto item : enc.attr("items")()) call_kw[item[py::int_(0)]] = item[py::int_(1)];
    for (auto item : generation_kwargs(budget, temp, tokenizer)) call_kw[item.first] = item.second;

    py::object output;
    run_exclusive([&] {
        py::object names = self.attr("adapter_names");
        const bool has_adapters = py::len(names) != 0;
        if (has_adapters && names.contains(model_name)) model.attr("set_adapter")(model_name);

        auto run = [&](py::object) { output = model.attr("generate")(**call_kw); };
        with_context(torch.attr("no_grad")(), [&](py::object) {
            if (model_name.equal(py::str("base")) && has_adapters && py::hasattr(model, "disable_adapter"))
                with_context(model.attr("disable_adapter")(), run);
            else
                run(py::none());
        });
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
