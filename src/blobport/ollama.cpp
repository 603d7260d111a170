#include "blobport/ollama.hpp"

#include "blobport/paths.hpp"
#include "common/args.hpp"
#include "common/pysum.hpp"

#include <vector>

namespace zorv::blobport {

const char* const kDefaultRegistry = "registry.ollama.ai";

namespace {

py::object ollama_home() { return this_module().attr("OLLAMA_HOME"); }

py::object json_loads(py::handle text) { return this_module().attr("json").attr("loads")(text); }

py::object read_json(py::handle path) { return json_loads(path.attr("read_text")()); }

py::object layers_of(py::handle manifest) { return manifest.attr("get")("layers", py::list()); }

// `item in container`, as the interpreter evaluates it.
bool contains(py::handle container, const py::str& item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The manifest's summed layer sizes, or None when the file is no manifest that
// can be read, parsed and summed: the listing leaves such files out.
py::object manifest_size(py::handle path) {
    try {
        py::object total = py::int_(0);
        for (py::handle layer : layers_of(read_json(path))) total = py_add(total, layer.attr("get")("size", 0));
        return total;
    } catch (py::error_already_set& e) {
        if (!is_general_error(e)) throw;
        return py::none();
    }
}

// Names become paths below `manifests`: a part that is empty, "." or ".." (or a
// NUL) could name something else than a manifest, so it is refused before any
// file is read. Wildcards stay, since the search never leaves `manifests`.
void check_model_name(py::str model_name, py::str name, py::str tag) {
    bool bad = contains(model_name, py::str(std::string(1, '\0')));
    for (py::handle half : {name, tag}) {
        for (py::handle part : half.attr("split")("/")) {
            py::str p = py::reinterpret_borrow<py::str>(part);
            if (p.equal(py::str("")) || p.equal(py::str(".")) || p.equal(py::str(".."))) bad = true;
        }
    }
    if (bad)
        raise_with(PyExc_ValueError,
                   concat({py::str("Invalid Ollama model name "), py::repr(model_name),
                           py::str(": the name and the tag must not be empty, no '/'-separated part may be "
                                   "'.' or '..', and NUL is not allowed")}));
}

// The file system path of a path object, resolved through every symbolic link.
std::string real_path(py::module_& self, py::handle path) {
    py::object os = self.attr("os");
    return std::string(py::bytes(os.attr("fsencode")(os.attr("path").attr("realpath")(path))));
}

bool lies_inside(const std::string& path, std::string folder, const std::string& sep) {
    if (folder.size() < sep.size() || folder.compare(folder.size() - sep.size(), sep.size(), sep) != 0)
        folder += sep;
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0;
}

// The layer's content file below `blobs`, or None when the digest is not one
// or the file is missing or, through a symbolic link, lies outside `blobs`.
// A layer without "digest" is a key error.
py::object layer_blob(py::module_& self, py::handle blobs, py::handle layer) {
    py::object digest = layer[py::str("digest")];
    if (!is_layer_digest(digest)) return py::none();
    py::object candidate = join(blobs, digest.attr("replace")(":", "-"));
    if (!exists(candidate)) return py::none();
    std::string sep = py::str(self.attr("os").attr("sep"));
    if (!lies_inside(real_path(self, candidate), real_path(self, blobs), sep)) return py::none();
    return candidate;
}

py::object manifest_path(py::handle manifests, py::str name, py::str tag) {
    py::object direct = join(join(join(join(manifests, py::str(kDefaultRegistry)), py::str("library")), name), tag);
    if (exists(direct)) return direct;
    for (py::handle match : manifests.attr("rglob")(concat({name, py::str("/"), tag})))
        return py::reinterpret_borrow<py::object>(match);
    return py::none();
}

}  // namespace

bool is_layer_digest(py::handle digest) {
    if (!PyUnicode_Check(digest.ptr()) || !PyUnicode_IS_ASCII(digest.ptr())) return false;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(digest.ptr(), &n);
    if (s == nullptr) throw py::error_already_set();
    Py_ssize_t i = 0;
    while (i < n && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= '0' && s[i] <= '9'))) ++i;
    if (i == 0 || i == n || s[i] != ':') return false;
    Py_ssize_t hex = ++i;
    while (i < n && ((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f') || (s[i] >= 'A' && s[i] <= 'F')))
        ++i;
    return i == n && i > hex;
}

py::list list_ollama_models() {
    py::list out;
    py::object manifests = join(ollama_home(), py::str("manifests"));
    if (!exists(manifests)) return out;
    for (py::handle entry : manifests.attr("rglob")("*")) {
        if (!py::bool_(entry.attr("is_file")())) continue;
        py::tuple parts = entry.attr("relative_to")(manifests).attr("parts");
        size_t n = parts.size();
        if (n < 2) continue;
        py::object size = manifest_size(entry);
        if (size.is_none()) continue;
        py::dict listing;
        listing["name"] = concat({parts[n - 2], py::str(":"), parts[n - 1]});
        listing["size_bytes"] = size;
        out.append(listing);
    }
    return out;
}

py::object find_ollama_blob(py::object model_name) {
    require_exact(model_name, Kind::Str, "find_ollama_blob", "model_name");
    py::str full = model_name;
    if (!contains(full, py::str(":"))) full = concat({full, py::str(":latest")});
    py::tuple split = full.attr("partition")(":");
    py::str name = split[0], tag = split[2];
    check_model_name(full, name, tag);

    py::object manifests = join(ollama_home(), py::str("manifests"));
    py::object path = manifest_path(manifests, name, tag);
    if (path.is_none())
        raise_with(PyExc_FileNotFoundError,
                   concat({py::str("Ollama model '"), full, py::str("' not found in "), py::str(manifests),
                           py::str(".\nRun `ollama pull "), full,
                           py::str("` first, or set OLLAMA_MODELS to your Ollama models directory.")}));
    py::object layers = layers_of(read_json(path));
    py::module_ self = this_module();
    py::object blobs = join(ollama_home(), py::str("blobs"));

    // The layer that says it holds the model, first; else the largest content file.
    for (py::handle layer : layers) {
        if (!contains(layer.attr("get")("mediaType", ""), py::str("model"))) continue;
        py::object blob = layer_blob(self, blobs, layer);
        if (!blob.is_none()) return blob;
    }
    py::object best, best_size;
    for (py::handle layer : layers) {
        py::object blob = layer_blob(self, blobs, layer);
        if (blob.is_none()) continue;
        py::object size = size_of(blob);
        int larger = best ? PyObject_RichCompareBool(size.ptr(), best_size.ptr(), Py_GT) : 1;
        if (larger < 0) throw py::error_already_set();
        if (larger) {
            best = blob;
            best_size = size;
        }
    }
    if (best) return best;
    raise_with(PyExc_FileNotFoundError,
               concat({py::str("No GGUF blob found for '"), full, py::str("' in "), py::str(blobs)}));
}

}  // namespace zorv::blobport
