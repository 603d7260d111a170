#include "common/annotated.hpp"
#include "common/imports.hpp"
#include "serve/serve.hpp"

#include <string>

namespace zorv::serve {

namespace {

// A handler FastAPI can read: plain (not a coroutine), so the framework runs it
// on a worker thread, with the signature it validates requests against.
py::object handler(py::module_& mod, const char* name, py::cpp_function f, std::vector<Param> params) {
    return annotated_function(mod, std::move(f), name, Annotations{std::move(params), py::none()});
}

py::dict health_body(py::module_& mod, py::object engine) {
    py::dict body;
    body["status"] = "ok";
    body["vram_allocated"] = mod.attr("_vram_bytes")();
    body["device"] = engine.attr("device");
    body["servable"] = engine.attr("servable")();
    return body;
}

py::dict model_list(py::object engine) {
    py::list data;
    for (py::handle name : engine.attr("servable")()) {
        py::dict entry;
        entry["id"] = name;
        entry["object"] = "model";
        entry["owned_by"] = "quendrel-zorv";
        data.append(entry);
    }
    py::dict body;
    body["object"] = "list";
    body["data"] = data;
    return body;
}

// The framework's classes that the chat handler answers with.
struct Http {
    py::object exception;      // HTTPException: the 404 of a model not served
    py::object json_response;  // JSONResponse: the 400 of a request that cannot be served
};

// A request that cannot be served, answered 400 with the framework's `detail`
// text and the chat-completions API's `error` object (which its clients show).
struct Refusal {
    std::string message;
    const char* param;  // the request field at fault, or null
};

py::object refusal_response(const Http& http, const Refusal& refusal) {
    py::dict error;
    error["message"] = refusal.message;
    error["type"] = "invalid_request_error";
    error["param"] = refusal.param ? py::object(py::str(refusal.param)) : py::object(py::none());
    error["code"] = py::none();
    py::dict body;
    body["detail"] = refusal.message;
    body["error"] = error;
    return http.json_response(body, py::arg("status_code") = 400);
}

// What the engine cannot serve whatever the model: refused before it runs.
void check_request(py::handle req) {
    if (truthy(req.attr("stream"))) throw Refusal{"streaming is not supported", "stream"};
    if (py::len(req.attr("messages")) == 0) throw Refusal{"messages must not be empty", "messages"};
    py::object max_tokens = req.attr("max_tokens");
    if (!max_tokens.is_none() && max_tokens < py::int_(0))
        throw Refusal{"max_tokens must not be negative", "max_tokens"};
}

py::object chat_completion(py::module_& mod, py::object engine, const Http& http, py::object req) {
    py::object model = req.attr("model");
    if (!engine.attr("servable")().contains(model)) {
        py::object detail = py::str("model '") + model + py::str("' not served. available: ") +
                            py::str(engine.attr("servable")());
        py::object error = http.exception(404, detail);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
    py::list messages;
    py::object text;
    try {
        check_request(req);
        for (py::handle m : req.attr("messages")) {
            py::dict msg;
            msg["role"] = m.attr("role");
            msg["content"] = m.attr("content");
            messages.append(msg);
        }
        try {
            text = engine.attr("generate")(model, messages, req.attr("max_tokens"), req.attr("temperature"));
        } catch (py::error_already_set& e) {
            // The engine's ValueErrors refuse what the request asks (a prompt
            // beyond the context window, say): the client's fault, not a 500.
            if (!e.matches(PyExc_ValueError)) throw;
            throw Refusal{std::string(py::str(e.value())), nullptr};
        }
    } catch (const Refusal& refusal) {
        return refusal_response(http, refusal);
    }
    py::int_ now(mod.attr("time").attr("time")());

    py::dict message;
    message["role"] = "assistant";
    message["content"] = text;
    py::dict choice;
    choice["index"] = 0;
    choice["finish_reason"] = "stop";
    choice["message"] = message;
    py::list choices;
    choices.append(choice);
    py::dict body;
    body["id"] = py::str("chatcmpl-") + py::str(now);
    body["object"] = "chat.completion";
    body["created"] = now;
    body["model"] = req.attr("model");
    body["choices"] = choices;
    return body;
}

}  // namespace

py::object build_app(py::object engine) {
    py::object fastapi_cls = import_from("fastapi", "FastAPI");
    const Http http{import_from("fastapi", "HTTPException"), import_from("fastapi.responses", "JSONResponse")};
    py::module_ mod = this_module();

    py::object app = fastapi_cls(py::arg("title") = "quendrel-zorv serve");
    app.attr("get")("/healthz")(handler(mod, "healthz", py::cpp_function([mod, engine]() mutable {
                                            return health_body(mod, engine);
                                        }),
                                        {}));
    app.attr("get")("/v1/models")(
        handler(mod, "models", py::cpp_function([engine]() { return model_list(engine); }), {}));
    app.attr("post")("/v1/chat/completions")(
        handler(mod, "chat", py::cpp_function([mod, engine, http](py::object req) mutable {
                    return chat_completion(mod, engine, http, req);
                }),
                {Param{"req", mod.attr("ChatRequest")}}));
    return app;
}

}  // namespace zorv::serve
