/*
 * Finds LM Studio models on disk. lmstudio_home chooses the directory from LMSTUDIO_MODELS or a
 * per-platform default. Listing and lookup reach it through the module's _lmstudio_home, so a
 * replacement is honoured. find_lmstudio_model first tries the name as a path below that
 * directory. It then falls back to a case-insensitive substring search over every *.gguf entry,
 * and it accepts exactly one match.
 */
#include "blobport/lmstudio.hpp"

#include "blobport/paths.hpp"
#include "common/args.hpp"

namespace zorv::blobport {

namespace {

// Appends each name in turn to dir.
py::object join_all(py::object dir, std::initializer_list<const char*> names) {
    for (const char* n : names) dir = join(dir, py::str(n));
    return dir;
}

// Every entry named *.gguf at any depth, directories included, in walk order.
py::object gguf_walk(py::handle home) { return home.attr("rglob")("*.gguf"); }

// The models directory, taken once per call through the module so that a
// rebound `_lmstudio_home` is honoured.
py::object models_dir() { return this_module().attr("_lmstudio_home")(); }

}  // namespace

py::object lmstudio_home() {
    py::module_ self = this_module();
    py::object os = self.attr("os");
    py::object Path = self.attr("Path");
    py::object configured = os.attr("environ").attr("get")("LMSTUDIO_MODELS");
    // Any non-empty value wins; an empty one falls through to the defaults.
    if (py::bool_(configured)) return Path(configured);
    py::object home = Path.attr("home")();
    // This check comes before os.uname, which only Unix systems provide.
    if (py::str(os.attr("name")).equal(py::str("nt"))) return join_all(home, {".cache", "lm-studio", "models"});
    if (py::str(os.attr("uname")().attr("sysname")).equal(py::str("Darwin")))
        return join_all(home, {".lmstudio", "models"});
    return join_all(home, {".cache", "lm-studio", "models"});
}

py::list list_lmstudio_models() {
    py::list out;
    py::object home = models_dir();
    // A missing directory gives an empty list rather than an error.
    if (!exists(home)) return out;
    for (py::handle entry : gguf_walk(home)) {
        py::dict listing;
        // The name is the path relative to the models directory, so nested files keep their
        // folders.
        listing["name"] = py::str(entry.attr("relative_to")(home));
        listing["path"] = py::str(entry);
        listing["size_bytes"] = size_of(entry);
        out.append(listing);
    }
    return out;
}

py::object find_lmstudio_model(py::object name) {
    require_exact(name, Kind::Str, "find_lmstudio_model", "name");
    py::object home = models_dir();
    py::str home_text(home);
    if (!exists(home))
        raise_with(PyExc_FileNotFoundError,
                   concat({py::str("LM Studio models directory not found: "), home_text,
                           py::str("\nSet LMSTUDIO_MODELS to your LM Studio models path.")}));
    // Any existing entry under that relative path is returned as-is, before any search.
    py::object direct = join(home, name);
    if (exists(direct)) return direct;

    // Matched against the lowercased full path text, so a name that appears in a folder matches
    // every GGUF below it. For example, "qwen" matches ".../Qwen/a.gguf" and ".../Qwen/b.gguf" and
    // raises the ambiguity error.
    py::object needle = name.attr("lower")();
    py::list matches;
    for (py::handle entry : gguf_walk(home)) {
        // On strings this is Python's substring test; -1 means it raised.
        int r = PySequence_Contains(py::str(entry).attr("lower")().ptr(), needle.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) matches.append(entry);
    }
    if (matches.empty())
        raise_with(PyExc_FileNotFoundError,
                   concat({py::str("No GGUF matching '"), name, py::str("' in "), home_text,
                           py::str(".\nRun `quendrel-zorv list-lmstudio` to see available models.")}));
    // Lists every match relative to the models directory, so the user can pick a longer name.
    if (matches.size() > 1) {
        py::list relative;
        for (py::handle m : matches) relative.append(py::str(m.attr("relative_to")(home)));
        raise_with(PyExc_ValueError, concat({py::str("Multiple matches for '"), name, py::str("':\n  "),
                                             py::str("\n  ").attr("join")(relative), py::str("\nBe more specific.")}));
    }
    return matches[0];
}

}  // namespace zorv::blobport
