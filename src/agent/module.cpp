/*
 * Defines the Python extension module agent. At load it installs the error translators, then
 * stores the standard modules, Path, Any and ModelVault as module attributes. The C++ functions
 * reach those attributes, and each other, through the module object at call time. This means
 * Python code or tests can rebind any of them after import. Each function is then exposed with a
 * hand-written signature and docstring.
 */
#include "common/module_init.hpp"

#include "agent/gpu_probe.hpp"
#include "agent/host_memory.hpp"
#include "agent/report.hpp"
#include "agent/vault_figures.hpp"
#include "common/errors.hpp"
#include "common/imports.hpp"

namespace py = pybind11;
using namespace zorv;
using namespace zorv::agent;

// Becomes the module's __doc__.
static const char* kModuleDoc =
    "ZORV Agent \u2014 lightweight local telemetry.\n"
    "\n"
    "The ZORV Agent's lightweight telemetry reports local inventory and measured\n"
    "memory surfaces only: host RAM, NVIDIA GPU memory (through nvidia-smi) and what\n"
    "a model vault stores, with the GPU memory that serving its models would take.\n"
    "Advanced optimization, recommendations, benchmarking and cluster analytics are\n"
    "resolved by Quendrel Cloud, which the agent never contacts: nothing is fetched,\n"
    "sent or logged, and no file is written.\n";

PYBIND11_MODULE(agent, m) {
    // The options object applies to every def below. With pybind11's generated signatures turned
    // off, the "name(args)\n--\n\n" prefix of each docstring is what CPython reads as
    // __text_signature__.
    py::options options;
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    register_error_translators(m);

    // Bound once here and looked up through the module at every call.
    for (const char* name : {"json", "os", "platform", "shutil", "subprocess"}) m.attr(name) = import_module(name);
    m.attr("Path") = import_from("pathlib", "Path");
    m.attr("Any") = import_from("typing", "Any");
    m.attr("ModelVault") = import_from("quendrel_zorv.store", "ModelVault");

    // Though underscored, it is the entry cpu_ram calls, so replacing it in Python redirects
    // cpu_ram.
    m.def("_read_linux_meminfo", &read_linux_meminfo,
          "_read_linux_meminfo()\n--\n\n"
          "Fields of /proc/meminfo in bytes (first number x 1024); empty without the file.");
    m.def("_windows_memory", &windows_memory,
          "_windows_memory()\n--\n\n"
          "Physical memory from GlobalMemoryStatusEx on Windows; empty elsewhere or on failure.");
    m.def("cpu_ram", &cpu_ram,
          "cpu_ram()\n--\n\n"
          "Host RAM: total_bytes, available_bytes, used_bytes; empty when no source applies.");
    m.def("gpu_vram", &gpu_vram,
          "gpu_vram()\n--\n\n"
          "Per-GPU memory from nvidia-smi; empty when the tool is missing, fails or takes over 5 s.");
    m.def("vault_memory", &vault_memory, py::arg("vault_path"),
          "vault_memory(vault_path)\n--\n\n"
          "What the vault at vault_path stores and what deduplication and one-base residency save.");
    // With the default None, the projection leaves out the fit figures.
    m.def("vram_projection", &vram_projection, py::arg("vault_path"), py::arg("free_vram_bytes") = py::none(),
          "vram_projection(vault_path, free_vram_bytes=None)\n--\n\n"
          "GPU memory to serve the vault's models: naive full fp16 models against one\n"
          "resident base (fp16 or int8) plus adapters, and what fits in free_vram_bytes.");
    // scan calls the other probes through these module attributes, not directly.
    m.def("scan", &scan, py::arg("vault_path"),
          "scan(vault_path)\n--\n\n"
          "One report of the agent, the host, host and GPU memory, the vault and the VRAM projection.");
    m.def("to_json", &to_json, py::arg("report"),
          "to_json(report)\n--\n\n"
          "The report as JSON text: indent 2, keys sorted, ASCII only.");
}
