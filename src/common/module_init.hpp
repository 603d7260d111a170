// Include this instead of <pybind11/pybind11.h> in every module.cpp: a module
// whose init fails (a dependency missing, a name it binds absent) raises the
// original error, not pybind11's generic "initialization failed".
#pragma once

#include <pybind11/pybind11.h>

#undef PYBIND11_CATCH_INIT_EXCEPTIONS
#define PYBIND11_CATCH_INIT_EXCEPTIONS                                                                   \
    catch (pybind11::error_already_set & e) {                                                            \
        e.restore();                                                                                     \
    }                                                                                                    \
    catch (const std::exception& e) {                                                                    \
        ::pybind11::set_error(PyExc_ImportError, e.what());                                              \
    }
