#include "agent/report.hpp"

#include "agent/py_helpers.hpp"
#include "common/args.hpp"

#include <initializer_list>

namespace zorv::agent {

namespace {

py::list texts(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* s : items) out.append(s);
    return out;
}

}  // namespace

// Builds the whole report from probes looked up through the module, each called afresh. The GPU
// list is taken once and used for both the memory section and the projection's free VRAM, so the
// two always describe the same reading.
py::dict scan(py::object vault_path) {
    py::module_ mod = agent_module();
    // Called once, and the same list is stored under gpu_vram below.
    py::object gpus = mod.attr("gpu_vram")();
    // The projection fits against the first GPU only.
    py::object free = py::len(gpus) > 0 ? py::object(gpus[py::int_(0)][py::str("free_bytes")]) : py::none();

    py::dict agent;
    agent["name"] = "zorv-agent";
    agent["mode"] = "local-scan";
    agent["advanced_analysis"] = "quendrel-cloud";

    py::object platform = mod.attr("platform");
    py::dict host;
    host["hostname"] = platform.attr("node")();
    host["platform"] = platform.attr("platform")();
    host["python"] = platform.attr("python_version")();
    host["pid"] = mod.attr("os").attr("getpid")();

    py::dict memory;
    memory["cpu_ram"] = mod.attr("cpu_ram")();
    memory["gpu_vram"] = gpus;
    memory["vault"] = mod.attr("vault_memory")(vault_path);
    memory["vram_projection"] = mod.attr("vram_projection")(vault_path, free);

    py::dict coverage;
    // Fixed lists that name what this report covers locally and what it leaves to the cloud
    // service; no probe result changes them.
    coverage["local"] = texts({"gpu_vram_inventory", "cpu_ram_inventory", "model_vault_dedup_accounting",
                               "model_residency_accounting"});
    coverage["cloud"] = texts({"kv_cache_analysis", "fragmentation_analysis", "optimization_recommendations",
                               "benchmarking", "cluster_wide_insights", "cost_savings_reports",
                               "memory_efficiency_scores", "workload_density_metrics", "enterprise_integrations"});

    py::dict report;
    report["agent"] = agent;
    report["host"] = host;
    report["memory"] = memory;
    report["coverage"] = coverage;
    return report;
}

py::object to_json(py::object report) {
    // Only an exact dict is accepted; anything else is rejected before serialising.
    require_exact(report, Kind::Dict, "to_json", "report");
    // json.dumps keeps its default ensure_ascii, so any non-ASCII text is escaped.
    return agent_module().attr("json").attr("dumps")(report, py::arg("indent") = 2, py::arg("sort_keys") = true);
}

}  // namespace zorv::agent
