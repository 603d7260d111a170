/*
 * Turns ModelVault data into report figures. vault_memory copies storage and deployment
 * statistics. vram_projection reads per-model parameter counts and sizes GPU memory at 2 bytes per
 * parameter for fp16. Example: bases of 7e9 and 3e9 params, plus adapters of 0.1e9 on the first
 * and 0.2e9 on an unstored base. Then base_params is 7e9 and adapter_params is 0.3e9. Naive is
 * 14e9 + 7.1e9 + 7.2e9 = 28.3e9 params, or 56.6e9 bytes. Resident fp16 is 14.6e9 bytes and int8 is
 * 7.6e9 bytes.
 */
#include "agent/vault_figures.hpp"

#include "agent/py_helpers.hpp"
#include "common/args.hpp"
#include "common/pysum.hpp"

namespace zorv::agent {

namespace {

// Uses the map's own subscript, so for a dict a missing key raises KeyError.
py::object entry(py::handle map, const char* key) { return map[py::str(key)]; }

py::dict unavailable() {
    py::dict out;
    out["available"] = false;
    return out;
}

// The three fit figures against the free VRAM (any non-zero value, negative included).
void add_fit_figures(py::dict& out, py::handle free, py::handle naive_bytes, py::handle servable,
                     py::handle int8_bytes) {
    py::int_ one(1);
    // Never divides by fewer than one model.
    py::object models = compare(servable, one, Py_GT) ? py::reinterpret_borrow<py::object>(servable) : one;
    py::object average = ratio_or(naive_bytes, models, py::float_(0.0));
    py::object fits = py::int_(0);
    if (!compare(average, py::int_(0), Py_EQ)) {
        // Whole models of average naive size that fit. Example: 24e9 free, 56.6e9 naive over 4
        // models, average 14.15e9, gives 1.
        fits = as_int(floor_divide(free, average));
    }
    // The room left after one resident int8 base and its adapters. Example: 24e9 - 7.6e9 = 16.4e9,
    // and a negative result is reported as 0.
    py::object headroom = subtract(free, int8_bytes);
    out["fits_naive"] = fits;
    out["zorv_headroom_bytes"] = compare(headroom, py::int_(0), Py_GE) ? headroom : py::int_(0);
    out["zorv_base_fits"] = py::bool_(compare(int8_bytes, free, Py_LE));
}

}  // namespace

py::dict vault_memory(py::object vault_path) {
    py::dict out;
    // Records the path text even when the vault is missing.
    out["path"] = py::str(vault_path);
    // vault_path must offer exists(), as a Path does; a missing root returns the six defaults
    // without opening a vault.
    if (!truthy(vault_path.attr("exists")())) {
        out["exists"] = false;
        out["models"] = 0;
        out["logical_bytes"] = 0;
        out["physical_bytes"] = 0;
        out["dedup_ratio"] = 1.0;
        return out;
    }
    // Opened through the module attribute, so a rebound ModelVault is used.
    py::object vault = agent_module().attr("ModelVault")(vault_path);
    py::object stats = vault.attr("stats")();
    py::object deployment = vault.attr("deployment_stats")();
    out["exists"] = true;
    for (const char* key : {"models", "logical_bytes", "physical_bytes", "dedup_ratio"}) out[key] = entry(stats, key);
    out["base_models"] = entry(deployment, "bases");
    out["adapters"] = entry(deployment, "adapters");
    out["naive_full_bytes"] = entry(deployment, "naive_full_bytes");
    out["residency_ratio"] = entry(deployment, "ratio");
    return out;
}

py::dict vram_projection(py::object vault_path, py::object free_vram_bytes) {
    // Converted before the vault is checked, so an invalid free_vram_bytes is rejected even for a
    // missing vault.
    py::object free = free_vram_bytes.is_none()
                          ? py::none()
                          : py::object(to_int(free_vram_bytes, "vram_projection", "free_vram_bytes"));
    if (!truthy(vault_path.attr("exists")())) return unavailable();
    py::object counts = agent_module().attr("ModelVault")(vault_path).attr("param_counts")();
    // An empty count list gives the bare unavailable map, with no reason.
    if (!truthy(counts)) return unavailable();

    py::str base_kind("base"), adapter_kind("adapter");
    py::dict bases;  // model_id -> params; a later entry of the same id wins
    py::list adapters;
    for (py::handle count : counts) {
        py::object kind = entry(count, "kind");
        // Entries of any other kind are ignored.
        if (compare(kind, base_kind, Py_EQ)) bases[entry(count, "model_id")] = entry(count, "params");
        else if (compare(kind, adapter_kind, Py_EQ)) adapters.append(count);
    }
    if (bases.empty()) {
        py::dict out = unavailable();
        out["reason"] = "no base model in vault";
        return out;
    }

    // Keeps the largest base's params; bases of equal size keep the first seen.
    py::object base_params;
    for (auto item : bases)
        if (!base_params || compare(item.second, base_params, Py_GT))
            base_params = py::reinterpret_borrow<py::object>(item.second);
    py::object adapter_params = py::int_(0);
    for (py::handle a : adapters) adapter_params = py_add(adapter_params, entry(a, "params"));
    // Distinct base ids plus every adapter entry.
    py::int_ servable(bases.size() + adapters.size());

    // Naive serving holds every model in full: each base at the largest base's
    // size, each adapter merged into its base (the largest when not stored).
    py::object naive = py_mul(py::int_(bases.size()), base_params);
    for (py::handle a : adapters) {
        py::object base = entry(a, "base");
        // An adapter whose base id is stored uses that base's params; otherwise it is charged the
        // largest base.
        py::object full = bases.contains(base) ? py::object(bases[base]) : base_params;
        naive = py_add(naive, py_add(full, entry(a, "params")));
    }
    py::int_ two(2);
    py::object naive_bytes = py_mul(two, naive);
    py::object fp16_bytes = py_mul(two, py_add(base_params, adapter_params));
    // int8 holds the base at 1 byte per param, while adapters stay at 2.
    py::object int8_bytes = py_add(base_params, py_mul(two, adapter_params));

    py::dict out;
    out["available"] = true;
    out["servable_models"] = servable;
    out["base_params"] = base_params;
    out["adapter_params"] = adapter_params;
    out["naive_fp16_bytes"] = naive_bytes;
    out["zorv_fp16_bytes"] = fp16_bytes;
    out["zorv_int8_bytes"] = int8_bytes;
    out["ratio_fp16"] = ratio_or(naive_bytes, fp16_bytes, py::float_(1.0));
    out["ratio_int8"] = ratio_or(naive_bytes, int8_bytes, py::float_(1.0));
    // Fit figures only when a free amount is given and is not 0.
    if (!free.is_none() && !compare(free, py::int_(0), Py_EQ))
        add_fit_figures(out, free, naive_bytes, servable, int8_bytes);
    return out;
}

}  // namespace zorv::agent
