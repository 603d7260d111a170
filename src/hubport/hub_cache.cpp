#include "hubport/hub_cache.hpp"

#include "common/args.hpp"
#include "common/imports.hpp"

namespace zorv {
namespace hubport {

py::module_ this_module() { return py::module_::import("quendrel_zorv.hubport"); }

// Sets the variable only when the environment lacks it: a value already there,
// the empty text included, is the user's choice and stays.
static void set_if_absent(py::object environ, const char* name, py::handle value) {
    if (!environ.contains(name)) environ[name] = value;
}

void ensure_cache(py::object cache_dir) {
    require_exact(cache_dir, Kind::Str, "ensure_cache", "cache_dir");
    py::object environ = this_module().attr("os").attr("environ");
    set_if_absent(environ, "HF_HOME", cache_dir);
    set_if_absent(environ, "HF_HUB_DISABLE_SYMLINKS_WARNING", py::str("1"));
}

py::object snapshot(py::object repo_id) {
    require_exact(repo_id, Kind::Str, "snapshot", "repo_id");
    py::object snapshot_download = import_from("huggingface_hub", "snapshot_download");
    py::list patterns;
    for (const char* pattern : {"*.safetensors", "*.json", "*.txt", "tokenizer*", "*.model"}) patterns.append(pattern);
    py::object local_dir = snapshot_download(repo_id, py::arg("allow_patterns") = patterns);
    return this_module().attr("Path")(local_dir);
}

}  // namespace hubport
}  // namespace zorv
