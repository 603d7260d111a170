#include "common/annotated.hpp"

namespace zorv {

namespace {

// The callable: forwards calls to the wrapped C++ function; everything Python
// reads of a function (names, doc, annotations, signature) lives in its __dict__.
struct AnnotatedFunction {
    py::object fn;
    py::object bind;  // the signature's bind: arguments by position or by name, as Python checks them
};

const char* const kTypeName = "annotated_function";

}  // namespace

void register_annotated_function(py::module_& m) {
    auto cls = py::class_<AnnotatedFunction>(m, kTypeName, py::dynamic_attr(), py::module_local());
    cls
        .def("__call__",
             [](const AnnotatedFunction& self, py::args args, py::kwargs kwargs) {
                 py::object bound = self.bind(*args, **kwargs);
                 return self.fn(*bound.attr("args"), **bound.attr("kwargs"));
             })
        // A descriptor like a Python function: looked up on an instance it binds it.
        .def("__get__",
             [](py::object self, py::object instance, py::object /*owner*/) -> py::object {
                 if (instance.is_none()) return self;
                 return py::module_::import("types").attr("MethodType")(self, instance);
             },
             py::arg("instance"), py::arg("owner") = py::none())
        .def("__repr__", [](py::object self) {
            return "<function " + std::string(py::str(self.attr("__qualname__"))) + ">";
        });
    // The module binds no extra name. pybind11 forgets a type once its object
    // dies, so one reference is kept for the life of the process.
    cls.inc_ref();
    py::delattr(m, kTypeName);
}

py::object annotated_function(py::module_& m, py::cpp_function f, const std::string& qualname,
                              const Annotations& ann, const char* doc) {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object empty = parameter.attr("empty");
    py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");

    py::dict annotations;
    py::list params;
    for (const Param& p : ann.params) {
        const bool annotated = !p.annotation.is_none();
        if (annotated) annotations[p.name] = p.annotation;
        params.append(parameter(p.name, kind, py::arg("annotation") = annotated ? p.annotation : empty));
    }
    const bool returns = !ann.returns.is_none();
    if (returns) annotations["return"] = ann.returns;
    py::object signature =
        inspect.attr("Signature")(params, py::arg("return_annotation") = returns ? ann.returns : empty);

    py::object obj = py::cast(AnnotatedFunction{std::move(f), signature.attr("bind")});
    if (!obj) throw py::error_already_set();
    const size_t dot = qualname.rfind('.');
    obj.attr("__name__") = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    obj.attr("__qualname__") = qualname;
    obj.attr("__module__") = m.attr("__name__");
    obj.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    obj.attr("__annotations__") = annotations;
    obj.attr("__signature__") = signature;
    return obj;
}

}  // namespace zorv
