/*
 * Implements ModelVault's inventory and statistics methods and registers them as Python methods in
 * the namespace dict it is handed. Nothing is cached: every call lists the manifests folder
 * (sorted *.json names) and the blocks folder again, setting aside temporary files of interrupted
 * writes. Several methods reach the others through self: logical_bytes, stats and deployment_stats
 * go through list_models, and gc goes through referenced_hashes. stats and deployment_stats also
 * go through physical_bytes. Directory listings and file sizes are taken with the GIL released.
 */
#include "store/inventory.hpp"

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/pysum.hpp"
#include "common/pyutil.hpp"
#include "store/vault.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_set>
#include <vector>

namespace zorv::store {

namespace {

std::string sub_dir(py::handle self, const char* name) { return fs_path(self.attr("root").attr("__truediv__")(name)); }

bool ends_with(const std::string& s, const char* suffix) {
    const size_t n = std::char_traits<char>::length(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Manifest file paths in ascending order of file name (byte order of the UTF-8
// names is code-point order). A folder that cannot be listed is an error, never
// an empty vault; a missing one lists empty and sets *missing. *temps receives
// the paths of interrupted writes' temporary files.
std::vector<std::string> manifest_files(py::handle self, bool* missing = nullptr,
                                        std::vector<std::string>* temps = nullptr) {
    const std::string dir = sub_dir(self, "manifests");
    bool absent = false;
    std::vector<std::string> names;
    {
        // Only the listing runs without the GIL; it touches no Python objects.
        py::gil_scoped_release nogil;
        names = list_dir(dir, &absent);
    }
    if (missing) *missing = absent;
    std::vector<std::string> files;
    for (auto& n : names) {
        // Tested before the .json suffix, so a temporary file is never read as a manifest whatever
        // its name ends with.
        if (is_temp_name(n)) {
            if (temps) temps->push_back(join_path(dir, n));
        } else if (ends_with(n, ".json")) {
            files.push_back(n);
        }
    }
    // Sorted on bare names, before the folder is prefixed.
    std::sort(files.begin(), files.end());
    for (auto& f : files) f = join_path(dir, f);
    return files;
}

// Block entries: every entry of the blocks folder except the temporary files of
// interrupted writes.
struct BlockEntries {
    std::string dir;
    // Bare file names, joined with dir when opened.
    std::vector<std::string> blocks, temps;
};

BlockEntries block_entries(py::handle self) {
    BlockEntries e;
    e.dir = sub_dir(self, "blocks");
    bool missing = false;
    // The release lasts until return; only C++ strings are built under it, and a missing blocks
    // folder simply leaves both lists empty.
    py::gil_scoped_release nogil;
    for (auto& n : list_dir(e.dir, &missing)) (is_temp_name(n) ? e.temps : e.blocks).push_back(std::move(n));
    return e;
}

bool is_kind(py::handle kind, const char* role) {
    // Only an exact match of a str counts; a kind of None or a number is neither role.
    return PyUnicode_Check(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), role) == 0;
}

py::list list_models(py::object self) {
    py::list out;
    for (const auto& path : manifest_files(self)) {
        py::object m = read_manifest(path);
        py::object total = py::int_(0);
        // Summed through py_add on Python ints; tensors of nbytes 400 and 100 give 500.
        for (auto t : m[py::str("tensors")]) total = py_add(total, t[py::str("nbytes")]);
        py::dict listing;
        listing["model_id"] = m[py::str("model_id")];
        listing["kind"] = m[py::str("kind")];
        listing["base"] = m[py::str("base")];
        listing["logical_bytes"] = total;
        out.append(listing);
    }
    return out;
}

py::int_ logical_bytes(py::object self) {
    py::object total = py::int_(0);
    // Goes through self.list_models, so it counts whatever that method lists.
    for (auto listing : py::list(self.attr("list_models")())) total = py_add(total, listing[py::str("logical_bytes")]);
    return integer_total(total);
}

py::int_ physical_bytes(py::object self) {
    BlockEntries e = block_entries(self);
    uint64_t total = 0;
    {
        py::gil_scoped_release nogil;
        // Each distinct block is one file, so bytes shared between models count once; temporaries
        // are left out.
        for (const auto& n : e.blocks) total += file_size(join_path(e.dir, n));
    }
    return py::int_(total);
}

// How an error names a manifest's model: its id, or its file when it has none.
std::string manifest_label(py::handle manifest, const std::string& path) {
    // A dict with a model_id gives e.g. model 'base'; otherwise the manifest's path, decoded by
    // os.fsdecode, is named.
    if (PyDict_Check(manifest.ptr())) {
        PyObject* id = PyDict_GetItemString(manifest.ptr(), "model_id");
        if (id != nullptr) return "model " + std::string(py::repr(id));
    }
    return "file " + std::string(py::repr(py::module_::import("os").attr("fsdecode")(py::bytes(path))));
}

py::set referenced_hashes(py::object self) {
    py::set refs;
    for (const auto& path : manifest_files(self)) {
        py::object m = read_manifest(path);
        for (auto t : m[py::str("tensors")])
            for (auto h : t[py::str("blocks")]) {
                // gc deletes what is not named here: a damaged name must stop it, not count as a reference.
                if (!is_digest_entry(h)) raise_bad_digest(h, manifest_label(m, path));
                // A set, so a digest named by many tensors or models appears once.
                refs.add(h);
            }
    }
    return refs;
}

py::int_ gc(py::object self) {
    py::set refs = self.attr("referenced_hashes")();
    bool manifests_missing = false;
    std::vector<std::string> manifest_temps;
    // The manifests listing is repeated only for its missing flag and its temporary files; its
    // paths are unused.
    manifest_files(self, &manifests_missing, &manifest_temps);
    BlockEntries e = block_entries(self);
    // A missing manifests folder with no blocks passes: nothing referenced can be lost, and only
    // temporaries are removed.
    if (manifests_missing && !e.blocks.empty())
        // Without manifests every block would look unreferenced: refuse rather than wipe the vault.
        raise_os_error(ENOENT, sub_dir(self, "manifests"));

    std::unordered_set<std::string> keep;
    // Each reference is checked again as a digest before it protects a block of that name.
    for (auto h : refs) keep.insert(manifest_digest(h, "a referenced model"));
    uint64_t freed = 0;
    {
        py::gil_scoped_release nogil;
        auto drop = [&](const std::string& name) {
            const std::string path = join_path(e.dir, name);
            // The size is read before removal, so freed counts every block and block temporary
            // dropped.
            freed += file_size(path);
            remove_file(path);
        };
        for (const auto& n : e.blocks)
            if (!keep.count(n)) drop(n);
        // Block temporaries are always removed, whichever digest they were for.
        for (const auto& n : e.temps) drop(n);
        // No model's bytes: removed, not counted as reclaimed block bytes.
        for (const auto& path : manifest_temps) remove_file(path);
    }
    return py::int_(freed);
}

py::dict stats(py::object self) {
    py::object logical = self.attr("logical_bytes")();
    py::object physical = self.attr("physical_bytes")();
    py::object models = py::int_(py::len(self.attr("list_models")()));
    py::dict out;
    out["models"] = models;
    out["logical_bytes"] = logical;
    out["physical_bytes"] = physical;
    // dedup_ratio is logical over physical, with 1.0 handed to ratio_or as its fallback; e.g.
    // logical 1000 and physical 250 give 4.0 and a saved_fraction of 1 - 250/1000 = 0.75.
    out["dedup_ratio"] = ratio_or(logical, physical, py::float_(1.0));
    // An empty vault saves nothing, so the fraction is fixed at 0.0 instead of derived.
    if (PyObject_RichCompareBool(logical.ptr(), py::int_(0).ptr(), Py_EQ)) {
        out["saved_fraction"] = py::float_(0.0);
    } else {
        PyObject* r = PyNumber_Subtract(py::float_(1.0).ptr(), ratio_or(physical, logical, py::float_(0.0)).ptr());
        // PyNumber_Subtract returns a new reference, which the result steals; null means a Python
        // error is set.
        if (r == nullptr) throw py::error_already_set();
        out["saved_fraction"] = py::reinterpret_steal<py::object>(r);
    }
    return out;
}

py::list param_counts(py::object self) {
    py::list out;
    for (const auto& path : manifest_files(self)) {
        py::object m = read_manifest(path);
        py::object n = py::int_(0);
        for (auto t : m[py::str("tensors")]) {
            py::object k = py::int_(1);
            // Element count is the product of the shape; shapes [3, 4] and [2] give 12 + 2 = 14,
            // and an empty shape counts 1.
            for (auto d : t[py::str("shape")]) k = py_mul(k, d);
            n = py_add(n, k);
        }
        py::dict entry;
        entry["model_id"] = m[py::str("model_id")];
        entry["kind"] = m[py::str("kind")];
        entry["base"] = m[py::str("base")];
        entry["params"] = n;
        out.append(entry);
    }
    return out;
}

py::dict deployment_stats(py::object self) {
    py::list listings = self.attr("list_models")();
    py::dict bases;
    py::list adapters;
    for (auto l : listings) {
        py::object kind = l[py::str("kind")];
        // Bases are keyed by id for the adapter lookup below; listings of any other kind are
        // counted nowhere.
        if (is_kind(kind, "base")) bases[l[py::str("model_id")]] = l[py::str("logical_bytes")];
        else if (is_kind(kind, "adapter")) adapters.append(l);
    }
    py::object naive = py::int_(0);
    for (auto item : bases) naive = py_add(naive, item.second);
    for (auto a : adapters) {
        py::object base = a[py::str("base")];
        // An adapter costs a full copy of its base; with no stored base of that id it costs its
        // own bytes. E.g. a 1000-byte base with two 10-byte adapters gives 3000.
        naive = py_add(naive, bases.contains(base) ? bases[base] : a[py::str("logical_bytes")]);
    }
    py::object vault = self.attr("physical_bytes")();
    py::dict out;
    out["bases"] = py::int_(py::len(bases));
    out["adapters"] = py::int_(py::len(adapters));
    out["naive_full_bytes"] = naive;
    out["vault_bytes"] = vault;
    // If those models take 1020 vault bytes, ratio is 3000 / 1020, about 2.94.
    out["ratio"] = ratio_or(naive, vault, py::float_(1.0));
    return out;
}

// Stores f, wrapped by method, under name in the class namespace.
void def(py::dict& ns, const char* name, py::cpp_function f) { ns[name] = method(std::move(f)); }

}  // namespace

void define_inventory_methods(py::dict& ns) {
    def(ns, "list_models", py::cpp_function(&list_models, py::name("list_models"), py::arg("self"),
                                            "list_models(self)\n--\n\n"));
    def(ns, "physical_bytes",
        py::cpp_function(&physical_bytes, py::name("physical_bytes"), py::arg("self"),
                         "physical_bytes(self)\n--\n\nActual bytes on disk = sum of unique blocks."));
    def(ns, "logical_bytes",
        py::cpp_function(&logical_bytes, py::name("logical_bytes"), py::arg("self"),
                         "logical_bytes(self)\n--\n\nBytes if every model were stored independently (no dedup)."));
    def(ns, "referenced_hashes", py::cpp_function(&referenced_hashes, py::name("referenced_hashes"), py::arg("self"),
                                                  "referenced_hashes(self)\n--\n\n"));
    def(ns, "gc",
        py::cpp_function(&gc, py::name("gc"), py::arg("self"),
                         "gc(self)\n--\n\nDelete blocks no manifest references. Returns bytes reclaimed."));
}

void define_statistics_methods(py::dict& ns) {
    def(ns, "stats", py::cpp_function(&stats, py::name("stats"), py::arg("self"), "stats(self)\n--\n\n"));
    def(ns, "param_counts",
        py::cpp_function(&param_counts, py::name("param_counts"), py::arg("self"),
                         "param_counts(self)\n--\n\n"
                         "Per-model parameter count (sum of tensor element counts) + role.\n"
                         "\n"
                         "The counts project VRAM at serve time, where the element type (fp16 or\n"
                         "int8) differs from the one the weights were stored in."));
    def(ns, "deployment_stats",
        py::cpp_function(&deployment_stats, py::name("deployment_stats"), py::arg("self"),
                         "deployment_stats(self)\n--\n\n"
                         "The product number: vs serving every fine-tune as a FULL merged model.\n"
                         "\n"
                         "A naive deployment stores a full base-sized checkpoint per servable model\n"
                         "(the base, and each adapter merged into it); the vault stores the base once\n"
                         "plus the small adapters and rebuilds any of them on demand."));
}

}  // namespace zorv::store
