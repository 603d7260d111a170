#include "common/annotated.hpp"
#include "common/imports.hpp"
#include "serve/serve.hpp"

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

py::dict chat_completion(py::module_& mod, py::object engine, py::object http_exception, py::object req) {
    py::object model = req.attr("model");
    if (!engine.attr("servable")().contains(model)) {
        py::object detail = py::str("model '") + model + py::str("' not served. available: ") +
                            py::str(engine.attr("servable")());
        py::object error = http_exception(404, detail);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
    py::list messages;
    for (py::handle m : req.attr("messages")) {
        py::dict msg;
        msg["role"] = m.attr("role");
        msg["content"] = m.attr("content");
        messages.append(msg);
    }
    py::object text = engine.attr("generate")(model, messages, req.attr("max_tokens"), req.attr("temperature"));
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
    py::object http_exception = import_from("fastapi", "HTTPException");
    py::module_ mod = this_module();

    py::object app = fastapi_cls(py::arg("title") = "quendrel-zorv serve");
    app.attr("get")("/healthz")(handler(mod, "healthz", py::cpp_function([mod, engine]() mutable {
                                            return health_body(mod, engine);
                                        }),
                                        {}));
    app.attr("get")("/v1/models")(
        handler(mod, "models", py::cpp_function([engine]() { return model_list(engine); }), {}));
    app.attr("post")("/v1/chat/completions")(
        handler(mod, "chat", py::cpp_function([mod, engine, http_exception](py::object req) mutable {
                    return chat_completion(mod, engine, http_exception, req);
                }),
                {Param{"req", mod.attr("ChatRequest")}}));
    return app;
}

}  // namespace zorv::serve
