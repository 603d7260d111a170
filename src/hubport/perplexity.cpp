/*
 * Computes a causal LM's perplexity on the wikitext-2 test split. load_wikitext_ids tokenizes the
 * non-blank rows into one id tensor. perplexity_from_state_dict loads the model from the
 * checkpoint folder and can overwrite its weights with a numpy state dict. It then slides a window
 * over the ids, scoring each token once and weighting each window's loss by its count of scored
 * tokens. The small helpers wrap C-API calls so that failures surface as the pending Python
 * exception.
 */
#include "hubport/perplexity.hpp"

#include "common/args.hpp"
#include "common/context.hpp"
#include "common/imports.hpp"
#include "hubport/hub_cache.hpp"

#include <cstdint>

namespace zorv {
namespace hubport {

// The label for positions that are context only; scored tokens are counted as those whose label
// differs from it.
static const long kIgnoreLabel = -100;

// a[start:stop] with the interpreter's slice rules (None for an open end).
static py::object py_slice(py::handle start, py::handle stop) {
    // A null step gives the default step of 1.
    PyObject* s = PySlice_New(start.ptr(), stop.ptr(), nullptr);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

static py::object negate(py::handle x) {
    PyObject* r = PyNumber_Negative(x.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

static py::object rich_compare(py::handle a, py::handle b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

static double to_double(py::handle x) {
    PyObject* f = PyNumber_Float(x.ptr());
    if (f == nullptr) throw py::error_already_set();
    double v = PyFloat_AsDouble(f);
    Py_DECREF(f);
    return v;
}

// `first, second = value`, with the interpreter's unpacking errors.
static std::pair<py::object, py::object> unpack_two(py::handle value) {
    py::list items;
    for (py::handle item : value) {
        // Raises on the third item without reading any further from the iterable.
        if (items.size() == 2) throw py::value_error("too many values to unpack (expected 2)");
        items.append(item);
    }
    if (items.size() != 2)
        throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
    return {items[0], items[1]};
}

py::object load_wikitext_ids(py::object model_dir, py::object max_tokens_arg) {
    py::int_ max_tokens = to_int(max_tokens_arg, "_load_wikitext_ids", "max_tokens");
    py::object auto_tokenizer = import_from("transformers", "AutoTokenizer");
    py::object load_dataset = import_from("datasets", "load_dataset");
    py::object tokenizer = auto_tokenizer.attr("from_pretrained")(py::str(model_dir));
    py::object split = load_dataset("Salesforce/wikitext", "wikitext-2-raw-v1", py::arg("split") = "test");

    // Rows that are empty or only white space carry no text; kept rows keep
    // their own white space.
    py::list kept;
    for (py::handle row : split["text"]) {
        if (PyObject_IsTrue(row.attr("strip")().ptr())) kept.append(row);
    }
    // The kept rows are joined with a blank line between them before a single tokenizer call.
    py::object text = py::str("\n\n").attr("join")(kept);
    py::object encoding = tokenizer(text, py::arg("return_tensors") = "pt");
    // Row 0 of the returned batch, a one-dimensional id tensor.
    py::object ids = encoding["input_ids"][py::int_(0)];

    // 0 means no cap; a negative cap drops that many ids from the end.
    if (max_tokens.cast<bool>() && py::int_(py::len(ids)) > max_tokens) ids = ids[py_slice(py::none(), max_tokens)];
    return ids;
}

// Tensors sharing the arrays' memory and element type, under the caller's names.
static py::dict wrap_state_dict(py::handle torch, py::dict state_dict) {
    py::object asarray = this_module().attr("np").attr("asarray");
    py::object from_numpy = torch.attr("from_numpy");
    py::dict tensors;
    for (auto item : state_dict) tensors[item.first] = from_numpy(asarray(item.second));
    return tensors;
}

// Loads the caller's weights; every name must match except tied lm_head weights
// that the checkpoint does not store.
static void load_weights(py::handle model, py::handle tensors) {
    // With strict=False, the load returns the missing and unexpected names instead of raising, and
    // they are checked afterwards.
    auto [missing, unexpected] = unpack_two(model.attr("load_state_dict")(tensors, py::arg("strict") = false));
    py::list real_missing;
    py::str lm_head("lm_head");
    for (py::handle name : missing) {
        // A substring test: lm_head.weight is forgiven, but model.embed_tokens.weight is not.
        int has = PySequence_Contains(name.ptr(), lm_head.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) real_missing.append(name);
    }
    if (!real_missing.empty() || PyObject_IsTrue(unexpected.ptr())) {
        std::string message = "state_dict mismatch missing=" + std::string(py::str(real_missing)) +
                              " unexpected=" + std::string(py::str(unexpected));
        PyErr_SetString(PyExc_RuntimeError, message.c_str());
        throw py::error_already_set();
    }
}

double perplexity_from_state_dict(py::object model_dir, py::object state_dict, py::object max_tokens_arg,
                                  py::object window_arg, py::object stride_arg) {
    const char* func = "perplexity_from_state_dict";
    // state_dict may be None, which keeps the checkpoint's own weights.
    require_exact_or_none(state_dict, Kind::Dict, func, "state_dict");
    py::int_ max_tokens = to_int(max_tokens_arg, func, "max_tokens");
    py::int_ window = to_int(window_arg, func, "window");
    py::int_ stride = to_int(stride_arg, func, "stride");

    py::object torch = import_module("torch");
    py::object auto_model = import_from("transformers", "AutoModelForCausalLM");
    py::object model =
        auto_model.attr("from_pretrained")(py::str(model_dir), py::arg("dtype") = torch.attr("float32"));
    if (!state_dict.is_none()) load_weights(model, wrap_state_dict(torch, state_dict));
    model.attr("eval")();

    // Fetched through the module, so a replaced _load_wikitext_ids is used.
    py::object ids = this_module().attr("_load_wikitext_ids")(model_dir, max_tokens);
    py::int_ length(py::len(ids));
    double nll_sum = 0.0;
    py::int_ n_tok(0);

    py::object builtins = py::module_::import("builtins");
    with_context(torch.attr("no_grad")(), [&](py::object) {
        py::object prev_end = py::int_(0);
        // The interpreter's range: a zero stride is its ValueError, a negative one no window.
        for (py::handle begin_h : builtins.attr("range")(0, length, stride)) {
            py::object begin = py::reinterpret_borrow<py::object>(begin_h);
            py::object reach = begin + window;
            py::object end = reach < length ? reach : py::object(length);
            py::object inp = ids[py_slice(begin, end)].attr("unsqueeze")(0);
            py::object target = inp.attr("clone")();
            // Only positions past the previous window's end are scored: for begin 2 and end 6
            // after prev_end 4, trg_len is 2.
            py::object trg_len = end - prev_end;
            // Positions the previous window scored are context only.
            target[py::make_tuple(py_slice(py::none(), py::none()), py_slice(py::none(), negate(trg_len)))] =
                py::int_(kIgnoreLabel);
            py::object out = model(inp, py::arg("labels") = target);
            py::object scored = rich_compare(target, py::int_(kIgnoreLabel), Py_NE);
            // Scored positions are counted from the labels rather than taken from trg_len.
            py::int_ n = builtins.attr("int")(scored.attr("sum")().attr("item")());
            // The loss is treated as a mean over the window's scored positions, so the count
            // scales it back to a sum.
            nll_sum += to_double(out.attr("loss")) * to_double(n);
            n_tok = n_tok + n;
            prev_end = end;
            // Stops once a window reaches the last id, so that later begins do not score the tail
            // again.
            if (end.equal(length)) break;
        }
    });
    // This is max(n_tok, 1): with no ids the loop never runs, and the result is exp(0) = 1.
    py::object denominator = n_tok > py::int_(1) ? py::object(n_tok) : py::object(py::int_(1));
    py::object mean = py::float_(nll_sum) / denominator;
    // Perplexity is the exponential of the mean negative log-likelihood per scored token.
    return to_double(this_module().attr("np").attr("exp")(mean));
}

}  // namespace hubport
}  // namespace zorv
