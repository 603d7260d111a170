/*
 * Builds the Python extension module for the adapter server. It binds the helper modules and
 * typing names that later definitions resolve against, then the pydantic request models, the
 * device probes, the ServeConfig record, the _Engine record whose methods are the C++ functions of
 * the sibling files, and finally build_app and serve. The order matters: a name must be bound
 * before any model or record whose type texts name it, so ChatMessage precedes ChatRequest,
 * `field` precedes both records, and ServeConfig precedes _Engine. Sibling files look these
 * attributes up on the module at call time, so replacing one changes what they call.
 */
#include "common/module_init.hpp"

#include "common/annotated.hpp"
#include "common/errors.hpp"
#include "common/pyutil.hpp"
#include "serve/serve.hpp"

namespace py = pybind11;
using namespace zorv;
using namespace zorv::serve;

// The module's docstring, set first thing in the init function.
static const char* kModuleDoc =
    "One resident base model + many LoRA adapters, served over HTTP.\n"
    "\n"
    "Loading N full fine-tuned models costs N times the base weights in GPU memory.\n"
    "This server loads the base once (optionally at fp16, int8 or int4, so the one\n"
    "resident copy is itself smaller) and attaches N small LoRA adapters to it.\n"
    "Each request names an adapter, which becomes the active one before generation.\n"
    "The VRAM in use is printed at start-up, so the saving is measured on the\n"
    "machine at hand.\n"
    "\n"
    "Endpoints (a subset of the OpenAI chat-completions API):\n"
    "    GET  /v1/models             the servable model names\n"
    "    POST /v1/chat/completions   body: model, messages, max_tokens, temperature\n"
    "    GET  /healthz               liveness and a VRAM snapshot\n"
    "\n"
    "Needs the optional extras of quendrel-zorv:\n"
    "    pip install 'quendrel-zorv[serve]'   # HTTP framework, HTTP server, model library\n"
    "    pip install 'quendrel-zorv[gpu]'     # int8 and int4 loading\n";

static const char* kServeDoc = "Load the engine, print the VRAM proof, and run the server.";

// A pydantic model from declared attribute types given as texts, resolved
// against this module's namespace (which binds List, Optional and the models
// made before).
static py::object request_model(py::module_& m, const char* name, py::dict annotations, py::dict defaults) {
    // The defaults become class attributes, which pydantic takes as the field defaults.
    py::dict ns = defaults;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    ns["__annotations__"] = annotations;
    py::object base_model = m.attr("BaseModel");
    // Calling BaseModel's metaclass with a name, bases and a namespace builds the class the way a
    // class statement would.
    py::object cls = py::type::of(base_model)(name, py::make_tuple(base_model), ns);
    // The annotations are texts; rebuilding resolves them against this module's namespace, so
    // "List[ChatMessage]" finds the ChatMessage model bound earlier.
    cls.attr("model_rebuild")(py::arg("_types_namespace") = m.attr("__dict__"));
    return cls;
}

// Wraps a C++ callable with parameter and return annotations, a qualified name and an optional
// docstring.
static py::object fn(py::module_& m, py::cpp_function f, const char* qualname, std::vector<Param> params,
                     py::object returns, const char* doc = nullptr) {
    return annotated_function(m, std::move(f), qualname, Annotations{std::move(params), std::move(returns)}, doc);
}

PYBIND11_MODULE(serve, m) {
    py::options options;
    // pybind11's generated signature lines are left out of the docstrings, so only the annotations
    // describe the parameters.
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    register_error_translators(m);
    register_annotated_function(m);

    // The chat handler reads `time.time()` through this attribute to stamp each completion's id
    // and creation time.
    m.attr("time") = py::module_::import("time");
    py::module_ dataclasses = py::module_::import("dataclasses");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    py::module_ typing = py::module_::import("typing");
    m.attr("List") = typing.attr("List");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("BaseModel") = py::module_::import("pydantic").attr("BaseModel");

    {
        py::dict types;
        types["role"] = "str";
        types["content"] = "str";
        // Built before ChatRequest because ChatRequest's messages annotation names this model.
        m.attr("ChatMessage") = request_model(m, "ChatMessage", types, py::dict());
    }
    {
        py::dict types, defaults;
        types["model"] = "str";
        types["messages"] = "List[ChatMessage]";
        types["max_tokens"] = "Optional[int]";
        types["temperature"] = "float";
        types["stream"] = "Optional[bool]";  // only so that a request to stream is refused, not ignored
        // A max_tokens of None lets the engine fall back to cfg.max_new_tokens; temperature 0.0
        // turns sampling off, so decoding is greedy.
        defaults["max_tokens"] = py::none();
        defaults["temperature"] = 0.0;
        defaults["stream"] = py::none();
        m.attr("ChatRequest") = request_model(m, "ChatRequest", types, defaults);
    }

    const py::object none = py::none();
    // Bound as module attributes because load and the health endpoint look them up by name at each
    // call.
    m.attr("_human") = fn(m, py::cpp_function(&human), "_human", {{"b", ann("float")}}, ann("str"));
    m.attr("_vram_bytes") = fn(m, py::cpp_function(&vram_bytes), "_vram_bytes", {}, ann("int | None"));

    py::object field = m.attr("field");
    {
        py::list fields;
        fields.append(py::make_tuple("base", "str"));
        fields.append(py::make_tuple("adapters", "dict[str, str]"));
        // "auto" is replaced during load by what the probe picks for the machine.
        fields.append(py::make_tuple("precision", "str", field(py::arg("default") = "auto")));
        fields.append(py::make_tuple("cache_dir", "str | None", field(py::arg("default") = none)));
        // The budget used when a request gives max_tokens as None or 0.
        fields.append(py::make_tuple("max_new_tokens", "int", field(py::arg("default") = 256)));
        // Not frozen: load writes the resolved precision back into the config.
        m.attr("ServeConfig") = make_record(m, "ServeConfig", fields, py::dict(), /*frozen=*/false, nullptr);
    }
    m.attr("_auto_precision") = fn(m, py::cpp_function(&auto_precision), "_auto_precision", {}, ann("str"));
    {
        // `self` carries no annotation.
        const Param self{"self", none};
        py::dict ns;
        // Functions placed in this namespace become methods of the _Engine record.
        ns["load"] = fn(m, py::cpp_function(&load), "_Engine.load", {self}, none);
        ns["_resolve"] = fn(m, py::cpp_function(&resolve), "_Engine._resolve", {self, {"source", ann("str")}}, none);
        ns["_precision_kwargs"] =
            fn(m, py::cpp_function(&precision_kwargs), "_Engine._precision_kwargs", {self}, ann("dict"));
        ns["servable"] = fn(m, py::cpp_function(&servable), "_Engine.servable", {self}, ann("list[str]"));
        ns["generate"] = fn(m, py::cpp_function(&generate), "_Engine.generate",
                            {self,
                             {"model_name", ann("str")},
                             {"messages", ann("list[dict]")},
                             {"max_new_tokens", ann("int | None")},
                             {"temperature", ann("float")}},
                            ann("str"));
        // Used as a factory so that each engine gets its own adapter_names list, to which
        // attach_adapters appends.
        py::object list_type = py::module_::import("builtins").attr("list");
        py::list fields;
        fields.append(py::make_tuple("cfg", "ServeConfig"));
        fields.append(py::make_tuple("model", "object", field(py::arg("default") = none)));
        fields.append(py::make_tuple("tokenizer", "object", field(py::arg("default") = none)));
        fields.append(py::make_tuple("adapter_names", "list[str]", field(py::arg("default_factory") = list_type)));
        fields.append(py::make_tuple("base_vram", "int", field(py::arg("default") = 0)));
        fields.append(py::make_tuple("total_vram", "int", field(py::arg("default") = 0)));
        // load changes this to "cuda" when CUDA is available; generate moves the encoded prompt to
        // it.
        fields.append(py::make_tuple("device", "str", field(py::arg("default") = "cpu")));
        m.attr("_Engine") = make_record(m, "_Engine", fields, ns, /*frozen=*/false, nullptr);
    }
    // Takes an engine that has already been loaded; the routes it makes call the engine's servable
    // and generate methods.
    m.attr("build_app") = fn(m, py::cpp_function(&build_app), "build_app", {{"engine", ann("_Engine")}}, none);
    m.attr("serve") = fn(m, py::cpp_function(&serve::serve), "serve",
                         {{"cfg", ann("ServeConfig")}, {"host", ann("str")}, {"port", ann("int")}}, none, kServeDoc);
}
