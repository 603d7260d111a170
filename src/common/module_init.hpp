// Module entry point that lets an initialisation error reach the importer as
// it was raised. PYBIND11_MODULE turns every such error into a generic
// ImportError("initialization failed"); callers must see the original one,
// for instance the ImportError of a missing numpy.
#pragma once

#include <pybind11/pybind11.h>

#define ZORV_MODULE(name, variable)                                                          \
    static void zorv_init_##name(::pybind11::module_&);                                       \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                    \
        PYBIND11_CHECK_PYTHON_VERSION                                                         \
        try {                                                                                 \
            ::pybind11::detail::get_internals();                                              \
            static PyModuleDef def;                                                           \
            auto m = ::pybind11::module_::create_extension_module(#name, nullptr, &def);      \
            zorv_init_##name(m);                                                              \
            return m.release().ptr();                                                         \
        } catch (::pybind11::error_already_set & e) {                                         \
            e.restore();                                                                      \
        } catch (const std::exception& e) {                                                   \
            PyErr_SetString(PyExc_ImportError, e.what());                                     \
        }                                                                                     \
        return nullptr;                                                                       \
    }                                                                                         \
    void zorv_init_##name(::pybind11::module_& variable)
