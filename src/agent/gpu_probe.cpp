#include "agent/gpu_probe.hpp"

#include "agent/py_helpers.hpp"
#include "common/pysum.hpp"

namespace zorv::agent {

namespace {

constexpr int kTimeoutSeconds = 5;
constexpr long long kMebibyte = 1048576;

// int(text), or an empty object when the text is not an integer.
py::object integer_or_nothing(py::handle text) {
    PyObject* r = PyNumber_Long(text.ptr());
    if (r != nullptr) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

py::object mebibytes_or_nothing(py::handle text) {
    py::object n = integer_or_nothing(text);
    if (!n) return n;
    return py_mul(n, py::int_(kMebibyte));
}

// A GPU line "index, name, total, used, free" (MiB), or nothing when it does not parse.
py::object parse_gpu_line(py::handle line) {
    py::list pieces;
    for (py::handle piece : line.attr("split")(",")) pieces.append(piece.attr("strip")());
    if (pieces.size() != 5) return py::object();
    py::object index = integer_or_nothing(pieces[0]);
    if (!index) return index;
    py::dict gpu;
    gpu["index"] = index;
    gpu["name"] = pieces[1];
    const char* keys[] = {"total_bytes", "used_bytes", "free_bytes"};
    for (size_t i = 0; i < 3; ++i) {
        py::object bytes = mebibytes_or_nothing(pieces[i + 2]);
        if (!bytes) return bytes;
        gpu[keys[i]] = bytes;
    }
    return std::move(gpu);
}

}  // namespace

py::list gpu_vram() {
    py::list gpus;
    py::module_ mod = agent_module();
    py::object exe = mod.attr("shutil").attr("which")("nvidia-smi");
    if (exe.is_none()) return gpus;
    py::list argv;
    argv.append(exe);
    argv.append("--query-gpu=index,name,memory.total,memory.used,memory.free");
    argv.append("--format=csv,noheader,nounits");
    py::object subprocess = mod.attr("subprocess");
    // A missing tool, a failed start, a non-zero exit, the time-out and
    // undecodable output all mean "no GPU figures", never an error.
    py::object output = on_ordinary_error(
        [&]() -> py::object {
            return subprocess
                .attr("run")(argv, py::arg("stdout") = subprocess.attr("PIPE"),
                             py::arg("stderr") = subprocess.attr("DEVNULL"), py::arg("text") = true,
                             py::arg("timeout") = kTimeoutSeconds, py::arg("check") = true)
                .attr("stdout");
        },
        [] { return py::object(); });
    if (!output) return gpus;
    for (py::handle line : output.attr("splitlines")()) {
        py::object gpu = parse_gpu_line(line);
        if (gpu) gpus.append(gpu);
    }
    return gpus;
}

}  // namespace zorv::agent
