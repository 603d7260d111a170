/*
 * Gathers host RAM figures from the operating system. cpu_ram calls _read_linux_meminfo through
 * the module object, and falls back to _windows_memory only when that call returns an empty map.
 * On Linux, lines of /proc/meminfo become byte counts. On Windows, a ctypes record is built at
 * each call and filled by GlobalMemoryStatusEx. Both paths give the same three-key shape through
 * ram_figures, so callers see one form whichever source answered.
 */
#include "agent/host_memory.hpp"

#include "agent/py_helpers.hpp"
#include "common/imports.hpp"
#include "common/pysum.hpp"

namespace zorv::agent {

namespace {

// Stores the three values as given, so the Linux and Windows paths return identical keys.
py::dict ram_figures(py::handle total, py::handle available, py::handle used) {
    py::dict out;
    out["total_bytes"] = total;
    out["available_bytes"] = available;
    out["used_bytes"] = used;
    return out;
}

// MEMORYSTATUSEX as kernel32 fills it: fixed-width fields, 64 bytes in all.
py::object memory_status_type(py::module_& ctypes) {
    // Order sets the ctypes layout: two 4-byte fields, then seven 8-byte ones, 8 + 56 = 64 bytes,
    // so each field lands at the offset the API writes.
    py::object u32 = ctypes.attr("c_uint32"), u64 = ctypes.attr("c_uint64");
    py::list fields;
    fields.append(py::make_tuple("dwLength", u32));
    fields.append(py::make_tuple("dwMemoryLoad", u32));
    for (const char* name : {"ullTotalPhys", "ullAvailPhys", "ullTotalPageFile", "ullAvailPageFile", "ullTotalVirtual",
                             "ullAvailVirtual", "ullAvailExtendedVirtual"})
        fields.append(py::make_tuple(name, u64));
    py::dict ns;
    ns["_fields_"] = fields;
    py::object structure = ctypes.attr("Structure");
    // Calls the metaclass of ctypes.Structure with a name, bases and namespace, which is what a
    // class statement does, so _fields_ is laid out when the type is created.
    return py::type::of(structure)("MEMORYSTATUSEX", py::make_tuple(structure), ns);
}

}  // namespace

py::dict read_linux_meminfo() {
    py::dict fields;
    py::object path = agent_module().attr("Path")("/proc/meminfo");
    // A missing file gives an empty map, which cpu_ram takes as the signal to try the Windows
    // probe.
    if (!truthy(path.attr("exists")())) return fields;
    // Undecodable bytes are dropped rather than raising, so odd content cannot stop the probe.
    py::object text = path.attr("read_text")(py::arg("errors") = "ignore");
    py::int_ kib(1024);
    py::str colon(":");
    for (py::handle line : text.attr("splitlines")()) {
        // Splits at the first colon only; a line without one has an empty separator and is
        // skipped. For example, "MemTotal:  16316412 kB" becomes key "MemTotal" and value 16316412
        // x 1024 = 16708005888.
        py::tuple parts = line.attr("partition")(colon);
        if (!truthy(parts[1])) continue;
        py::list tokens = parts[2].attr("split")();
        if (tokens.empty()) continue;
        // Decimal digits only: exactly what int() takes, so no line can fail the probe.
        py::object token = tokens[0];
        if (!truthy(token.attr("isdecimal")())) continue;
        // A name that appears twice keeps its later value.
        fields[parts[0]] = py_mul(as_int(token), kib);
    }
    return fields;
}

py::dict windows_memory() {
    // Returns early before ctypes is imported, so the other platforms never touch it.
    if (!agent_module().attr("platform").attr("system")().equal(py::str("Windows"))) return py::dict();
    // Any ordinary error, such as ctypes lacking windll, yields the empty map instead of
    // propagating.
    py::object result = on_ordinary_error(
        []() -> py::object {
            py::module_ ctypes = py::reinterpret_borrow<py::module_>(import_module("ctypes"));
            py::object status_type = memory_status_type(ctypes);
            py::object status = status_type();
            // The call expects the record's own size in dwLength before it fills the rest.
            status.attr("dwLength") = ctypes.attr("sizeof")(status_type);
            py::object ok = ctypes.attr("windll").attr("kernel32").attr("GlobalMemoryStatusEx")(
                ctypes.attr("pointer")(status));
            // A failed call leaves the record unfilled: zeros there are no measurement.
            if (!truthy(ok)) return py::dict();
            py::int_ total = as_int(status.attr("ullTotalPhys"));
            py::int_ available = as_int(status.attr("ullAvailPhys"));
            return ram_figures(total, available, subtract(total, available));
        },
        [] { return py::dict(); });
    // Both branches produce a dict, so the reference is moved into a dict handle without another
    // conversion.
    return py::reinterpret_steal<py::dict>(result.release());
}

py::object cpu_ram() {
    py::module_ mod = agent_module();
    // Looked up through the module, so a replaced _read_linux_meminfo is the one used.
    py::object fields = mod.attr("_read_linux_meminfo")();
    // The Windows probe may itself be empty, so on other systems cpu_ram returns an empty map.
    if (!truthy(fields)) return mod.attr("_windows_memory")();
    // Yields an empty object for an absent name, which the fallbacks below test for.
    auto field = [&](const char* name) { return fields.contains(name) ? fields[py::str(name)] : py::object(); };
    py::object total = field("MemTotal");
    if (!total) total = py::int_(0);
    py::object available = field("MemAvailable");
    // MemFree stands in when the file has no MemAvailable line.
    if (!available) available = field("MemFree");
    if (!available) available = py::int_(0);
    py::object used = subtract(total, available);
    // Clamps below zero. For example, no MemTotal (so 0) with MemAvailable at 8 GiB gives -8 GiB,
    // which is reported as 0.
    if (!compare(used, py::int_(0), Py_GT)) used = py::int_(0);
    return ram_figures(total, available, used);
}

}  // namespace zorv::agent
