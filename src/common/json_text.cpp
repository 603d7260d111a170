/*
 * Builds the vault's JSON text by recursing over Python objects: json_dumps starts append_value,
 * which dispatches on type and calls json_append_string for keys and text. Every piece is appended
 * to one output string, so equal inputs in equal order give equal bytes.
 */
#include "common/json_text.hpp"

#include "common/args.hpp"

namespace zorv {

namespace {
const char kHex[] = "0123456789abcdef";

void append_u16(std::string& out, unsigned unit) {
    out += "\\u";
    out += kHex[(unit >> 12) & 15];
    out += kHex[(unit >> 8) & 15];
    out += kHex[(unit >> 4) & 15];
    out += kHex[unit & 15];
}

void append_value(std::string& out, py::handle obj);
}  // namespace

void json_append_string(std::string& out, py::handle str) {
    PyObject* s = str.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    out += '"';
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c >= 0x20 && c <= 0x7e) {
            out += static_cast<char>(c);
        } else if (c > 0xffff) {
            Py_UCS4 v = c - 0x10000;
            append_u16(out, 0xd800 | (v >> 10));
            append_u16(out, 0xdc00 | (v & 0x3ff));
        } else {
            append_u16(out, c);
        }
    }
    out += '"';
}

namespace {
void append_value(std::string& out, py::handle obj) {
    PyObject* o = obj.ptr();
    // True and False are matched by identity before PyLong_Check, which bool would otherwise pass
    // as an int.
    if (o == Py_None) {
        out += "null";
    } else if (o == Py_True) {
        out += "true";
    } else if (o == Py_False) {
        out += "false";
    } else if (PyUnicode_Check(o)) {
        json_append_string(out, obj);
    } else if (PyLong_Check(o)) {
        out += py::str(o).cast<std::string>();
    } else if (PyFloat_Check(o)) {
        double v = PyFloat_AS_DOUBLE(o);
        // NaN is the only value unequal to itself; NaN and the infinities come out as the bare
        // tokens NaN, Infinity and -Infinity, and finite values use repr, the shortest text that
        // round-trips.
        if (v != v) out += "NaN";
        else if (v == HUGE_VAL) out += "Infinity";
        else if (v == -HUGE_VAL) out += "-Infinity";
        else out += py::repr(o).cast<std::string>();
    } else if (PyDict_Check(o)) {
        out += '{';
        bool first = true;
        for (auto item : py::reinterpret_borrow<py::dict>(obj)) {
            // Key types are checked entry by entry, so out may already hold part of the object
            // when the TypeError is thrown.
            if (!PyUnicode_Check(item.first.ptr()))
                throw py::type_error("keys must be str, not " + type_name(item.first));
            if (!first) out += ", ";
            first = false;
            json_append_string(out, item.first);
            out += ": ";
            append_value(out, item.second);
        }
        out += '}';
    } else if (PyList_Check(o) || PyTuple_Check(o)) {
        out += '[';
        py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
        const size_t n = seq.size();
        for (size_t i = 0; i < n; ++i) {
            if (i) out += ", ";
            append_value(out, seq[i]);
        }
        out += ']';
    } else {
        throw py::type_error("Object of type " + type_name(obj) + " is not JSON serializable");
    }
}
}  // namespace

std::string json_dumps(py::handle obj) {
    std::string out;
    append_value(out, obj);
    return out;
}

}  // namespace zorv
