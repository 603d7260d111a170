/*
 * Starts the model server: serve validates host and port, checks that uvicorn and fastapi can be
 * found, loads the engine through the module's _Engine, prints a VRAM report, then blocks inside
 * uvicorn.run with the app from build_app. Report lines are built as Python strings by cat and
 * joined with newlines. Sizes in the report go through the module's _human, while human scales by
 * 1024 and stops at GB.
 */
#include "common/args.hpp"
#include "common/imports.hpp"
#include "serve/serve.hpp"

#include <initializer_list>
#include <stdexcept>
#include <string>

namespace zorv::serve {

namespace {

const char* const kInstallError = "serve needs fastapi + uvicorn: pip install 'quendrel-zorv[serve]'";

// Texts are joined as Python text, so any name or path prints as given.
py::str cat(std::initializer_list<py::object> parts) {
    py::list items;
    for (const py::object& p : parts) items.append(py::str(p));
    return py::str("").attr("join")(items);
}

// Python's own fixed-point formatting: "nan", not C's "-nan".
py::str fixed2(py::object x) { return py::float_(x).attr("__format__")(".2f"); }

// The start-up block: what is resident, what N full models would take, and the endpoints.
py::str vram_report(py::module_& mod, py::object engine, py::object cfg, py::object host, py::object port) {
    const py::str rule(std::string(60, '='));
    py::object human = mod.attr("_human");
    py::object names = engine.attr("adapter_names");
    const size_t n = py::len(names);
    py::object base_vram = engine.attr("base_vram");
    py::object total_vram = engine.attr("total_vram");

    py::list lines;
    lines.append(cat({py::str("\n"), rule}));
    lines.append(py::str("quendrel-zorv serve - VRAM proof"));
    lines.append(cat({py::str("  device          : "), engine.attr("device")}));
    lines.append(cat({py::str("  precision       : "), cfg.attr("precision")}));
    lines.append(cat({py::str("  base (resident) : "), human(base_vram)}));
    lines.append(cat({py::str("  adapters loaded : "), py::int_(n), py::str("  "), names}));
    lines.append(cat({py::str("  total VRAM      : "), human(total_vram)}));
    if (n > 0) {
        // One full base per adapter: a 2 GB base with 3 adapters gives a naive 6 GB.
        py::object naive = base_vram * py::int_(n);
        lines.append(cat({py::str("  naive (N full models) : ~"), human(naive)}));
        // Skips the ratio when total VRAM is zero; otherwise 6 GB over 2.1 GB prints 2.86.
        if (total_vram.not_equal(py::int_(0)))
            lines.append(cat({py::str("  ZORV saving           : "), fixed2(naive / total_vram), py::str("x less VRAM")}));
    }
    lines.append(rule);
    lines.append(cat({py::str("\nServing on http://"), host, py::str(":"), port}));
    lines.append(py::str("  GET  /v1/models"));
    lines.append(cat({py::str("  POST /v1/chat/completions   (model = one of "), engine.attr("servable")(), py::str(")")}));
    return py::str("\n").attr("join")(lines);
}

}  // namespace

py::str human(py::object b) {
    double value = real_arg(b);
    for (const char* unit : {"B", "KB", "MB", "GB"}) {
        // GB is the last unit, so larger sizes stay in GB; e.g. 1536 is not below 1024, becomes
        // 1.5 and prints as 1.50 KB.
        if (value < 1024 || std::string(unit) == "GB") return cat({fixed2(py::float_(value)), py::str(" "), py::str(unit)});
        value /= 1024;
    }
    return py::str();  // not reached: "GB" always returns
}

py::object serve(py::object cfg, py::object host, py::object port) {
    require_exact(host, Kind::Str, "serve", "host");
    // The converted int, not the raw argument, is what the report prints and uvicorn receives.
    py::int_ port_number = to_int(port, "serve", "port");

    // Both are found without being imported; the server is looked for first.
    if (!module_available("uvicorn") || !module_available("fastapi")) throw std::runtime_error(kInstallError);

    py::module_ mod = this_module();
    py::object print = py::module_::import("builtins").attr("print");
    print(cat({py::str("Loading base '"), cfg.attr("base"), py::str("' ("), cfg.attr("precision"), py::str(") ...")}));

    py::object engine = mod.attr("_Engine")(cfg).attr("load")();
    // Flushed so the report appears before uvicorn.run takes over the process.
    print(vram_report(mod, engine, cfg, host, port_number), py::arg("flush") = true);

    py::object uvicorn = import_module("uvicorn");
    py::object app = mod.attr("build_app")(engine);
    // Blocks while the server runs; serve returns None only after uvicorn.run returns.
    uvicorn.attr("run")(app, py::arg("host") = host, py::arg("port") = port_number, py::arg("log_level") = "info");
    return py::none();
}

}  // namespace zorv::serve
