/*
 * Implements ModelVault's write and read paths. add_model validates its arguments and turns every
 * tensor into a checked array. It then cuts each array's C-contiguous bytes into block_size
 * pieces, hashes each with SHA-256 and stages only blocks not yet on disk. Those blocks are
 * committed before the JSON manifest is written atomically. load_model reads a manifest back and
 * reads its blocks in order into one owned buffer that numpy views without copying. Ids map to
 * file names with "/" turned into "__", so two ids can share a manifest file; add_model,
 * load_model and remove_model therefore compare the stored model_id before acting.
 */
#include "store/vault.hpp"

#include "common/args.hpp"
#include "common/blocks.hpp"
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/json_text.hpp"
#include "common/owned_buffer.hpp"
#include "common/pyutil.hpp"
#include "common/sha256.hpp"

#include <cerrno>
#include <unordered_set>
#include <vector>

namespace zorv::store {

namespace {

py::module_ numpy() { return py::module_::import("numpy"); }

// New blocks are flushed in groups of kFlushBatch while the next ones are
// hashed; up to kFlushesInFlight may wait for their flush: enough to keep the
// disk busy, few enough to bound open files.
constexpr size_t kFlushBatch = 16;
constexpr size_t kFlushesInFlight = 64;

// A block size must be a whole number of at least 1: anything else would write
// manifests that can never be loaded back.
uint64_t checked_block_size(py::handle v, const char* func) {
    // Bools are refused though they are ints; anything with __index__, such as a numpy integer, is
    // accepted.
    if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr())) raise_kind_error(func, "block_size", "an integer", v);
    py::int_ n = py::reinterpret_steal<py::int_>(PyNumber_Index(v.ptr()));
    if (!n) throw py::error_already_set();
    if (PyObject_RichCompareBool(n.ptr(), py::int_(1).ptr(), Py_LT))
        throw py::value_error("block_size must be at least 1, got " + std::string(py::str(n)));
    int overflow = 0;
    // Values beyond long long saturate instead of failing: a block_size of 2**70 is stored back by
    // __post_init__ as 18446744073709551615.
    long long b = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    return overflow ? UINT64_MAX : static_cast<uint64_t>(b);
}

// Ids become file names: "/" maps to "__", so NUL and backslashes (a path
// separator elsewhere) are refused, and so is the empty id.
void check_model_id(py::handle model_id) {
    std::string id = py::str(model_id);
    if (id.empty()) throw py::value_error("model_id must not be empty");
    if (id.find('\0') != std::string::npos || id.find('\\') != std::string::npos)
        throw py::value_error("model_id must not contain NUL or backslash characters: " +
                              std::string(py::repr(model_id)));
}

std::string blocks_dir(py::handle self) { return fs_path(self.attr("root").attr("__truediv__")("blocks")); }

// The model id stored in an existing manifest file, or None when there is no
// file or its text is no manifest (such a file holds no loadable model).
py::object stored_model_id(const std::string& path) {
    // A missing file is an unclaimed name, reported as None without reading.
    if (!path_exists(path)) return py::none();
    py::object manifest;
    try {
        manifest = read_manifest(path);
    } catch (py::error_already_set& e) {
        // Undecodable or unparsable text raises a ValueError subclass from json.loads and means no
        // claim; read errors still propagate.
        if (e.matches(PyExc_ValueError)) return py::none();
        throw;
    }
    if (!PyDict_Check(manifest.ptr())) return py::none();
    py::dict d = manifest;
    // A dict without model_id claims nothing; a model_id that is not str is returned and later
    // matches no id.
    if (!d.contains("model_id")) return py::none();
    return d["model_id"];
}

bool same_text(py::handle a, py::handle b) {
    // b is always an exact str in the callers, so only a needs the type check.
    return PyUnicode_Check(a.ptr()) && PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
}

// Dtypes whose bytes cannot come back: object arrays hold pointers, and a dtype
// whose text form does not parse back (structured types) cannot be rebuilt.
void check_storable_dtype(py::handle name, py::handle dtype) {
    py::module_ np = numpy();
    bool ok = !dtype.attr("hasobject").cast<bool>();
    if (ok) {
        try {
            // The dtype must survive a round trip through its own text, the form the manifest
            // stores; float32 gives "float32", which parses back equal.
            ok = np.attr("dtype")(py::str(dtype)).equal(dtype);
        } catch (py::error_already_set& e) {
            // Only parse failures mean refusal; any other error propagates.
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
            ok = false;
        }
    }
    if (!ok)
        throw py::value_error("tensor " + std::string(py::repr(name)) + " has dtype " + std::string(py::str(dtype)) +
                              ", whose bytes cannot be stored and loaded back");
}

struct SplitPath {
    std::string dir, name;
};
SplitPath split(py::handle path) { return {fs_path(path.attr("parent")), fs_path(path.attr("name"))}; }

}  // namespace

py::object read_manifest(const std::string& path) {
    std::string text;
    {
        py::gil_scoped_release nogil;
        text = read_file(path);
    }
    return py::module_::import("json").attr("loads")(py::bytes(text));
}

bool is_digest_entry(py::handle entry) {
    return PyUnicode_Check(entry.ptr()) && is_digest_hex(entry.cast<std::string>());
}

void raise_bad_digest(py::handle entry, const std::string& owner) {
    throw py::value_error("manifest of " + owner + " names an invalid block digest: " + std::string(py::repr(entry)));
}

std::string manifest_digest(py::handle entry, const std::string& owner) {
    if (!is_digest_entry(entry)) raise_bad_digest(entry, owner);
    return entry.cast<std::string>();
}

void post_init(py::object self) {
    py::object os = py::module_::import("os");
    py::object root = self.attr("root");
    // Bytes paths are refused; only an exact str or an os.PathLike instance passes.
    if (!PyUnicode_CheckExact(root.ptr()) && !py::isinstance(root, os.attr("PathLike")))
        raise_kind_error("ModelVault", "root", "str or a path object", root);
    self.attr("block_size") = py::int_(checked_block_size(self.attr("block_size"), "ModelVault"));
    py::object path = py::module_::import("pathlib").attr("Path")(root);
    self.attr("root") = path;
    for (const char* sub : {"blocks", "manifests"})
        path.attr("__truediv__")(sub).attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
}

py::object block_path(py::object self, py::object h) {
    require_exact(h, Kind::Str, "_block_path", "h");
    // h must pass is_digest_hex before it is joined onto blocks/ as a file name.
    if (!is_digest_hex(h.cast<std::string>()))
        throw py::value_error("not a block digest: " + std::string(py::repr(h)));
    return self.attr("root").attr("__truediv__")("blocks").attr("__truediv__")(h);
}

py::object manifest_path(py::object self, py::object model_id) {
    require_exact(model_id, Kind::Str, "_manifest_path", "model_id");
    check_model_id(model_id);
    // E.g. "org/model" becomes "org__model.json", the same file as the id "org__model".
    py::str file = py::str(model_id.attr("replace")("/", "__")) + py::str(".json");
    return self.attr("root").attr("__truediv__")("manifests").attr("__truediv__")(file);
}

py::str put_block(py::object self, py::object blk) {
    require_exact(blk, Kind::Bytes, "_put_block", "blk");
    const char* data = PyBytes_AS_STRING(blk.ptr());
    const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(blk.ptr()));
    std::string digest;
    {
        py::gil_scoped_release nogil;
        // blk stays referenced by the caller, so its buffer stays valid while hashing without the
        // GIL.
        digest = sha256_hex(data, n);
    }
    SplitPath p = split(self.attr("_block_path")(digest));
    {
        py::gil_scoped_release nogil;
        // A block already present under its digest is kept as is; a new one is written atomically
        // and the folder synced so the new entry is durable.
        if (!path_exists(join_path(p.dir, p.name))) {
            write_file_atomic(p.dir, p.name, data, n);
            sync_dir(p.dir);
        }
    }
    return py::str(digest);
}

py::dict add_model(py::object self, py::object model_id, py::object state_dict, py::object kind, py::object base) {
    require_exact(model_id, Kind::Str, "add_model", "model_id");
    require_exact(state_dict, Kind::Dict, "add_model", "state_dict");
    require_exact(kind, Kind::Str, "add_model", "kind");
    require_exact_or_none(base, Kind::Str, "add_model", "base");
    check_model_id(model_id);
    py::object block_size_field = self.attr("block_size");
    // Checked again here because block_size is a plain mutable field that may have changed since
    // __post_init__.
    const uint64_t block_size = checked_block_size(block_size_field, "add_model");

    SplitPath mpath = split(self.attr("_manifest_path")(model_id));
    py::object owner = stored_model_id(join_path(mpath.dir, mpath.name));
    // Overwriting is allowed only for the same id; a file claimed by another id is refused.
    if (!owner.is_none() && !same_text(owner, model_id))
        throw py::value_error("model id " + std::string(py::repr(model_id)) + " maps to the manifest of stored model " +
                              std::string(py::repr(owner)) + "; remove that model or choose another id");

    py::dict sd = state_dict;
    for (auto item : sd)
        if (!PyUnicode_Check(item.first.ptr()))
            throw py::type_error("add_model() state_dict keys must be str, not " + type_name(item.first));
    // Sorted names fix the tensor order in the manifest regardless of dict order.
    py::list names = py::module_::import("builtins").attr("sorted")(sd);

    // Every tensor is made an array and its dtype checked before the first block is written.
    py::module_ np = numpy();
    py::object ndarray = np.attr("ndarray");
    py::dict converted;
    for (auto name : names) {
        py::object value = sd[name];
        if (!py::isinstance(value, ndarray)) {
            value = np.attr("ascontiguousarray")(value);
            // Converted values are kept so the write pass below does not convert them twice.
            converted[name] = value;
        }
        check_storable_dtype(name, value.attr("dtype"));
    }

    const std::string bdir = blocks_dir(self);
    // New blocks reach the disk while the next ones are hashed; all are durable
    // under their final names before the manifest is written.
    StagedWrites staged(bdir, kFlushBatch, kFlushesInFlight);
    std::unordered_set<std::string> written;  // a block repeated within this model is written once
    py::list entries;
    for (auto name : names) {
        py::object value = converted.contains(name) ? converted[name] : sd[name];
        // Arrays already given are made C-contiguous here, so a transposed view stores its
        // elements in row-major order.
        py::object arr = np.attr("ascontiguousarray")(value);
        // A 0-d value is stored with shape [1], so a scalar loads back as a one-element 1-D array.
        if (arr.attr("ndim").cast<int>() == 0) arr = arr.attr("reshape")(1);
        ArrayBytes bytes = array_bytes(arr);
        std::vector<std::string> digests;
        {
            py::gil_scoped_release nogil;
            digests.reserve(block_count(bytes.size, block_size));
            for_each_block(bytes.size, block_size, [&](size_t off, size_t len) {
                std::string digest = sha256_hex(bytes.data + off, len);
                // written catches repeats within this call, path_exists catches blocks stored
                // earlier; two identical tensors therefore stage their blocks once.
                if (!written.count(digest) && !path_exists(join_path(bdir, digest))) {
                    staged.write(digest, bytes.data + off, len);
                    written.insert(digest);
                }
                // Every digest is listed, repeats included, so the list replays the tensor's bytes
                // in order.
                digests.push_back(std::move(digest));
            });
        }
        py::list blocks;
        for (auto& d : digests) blocks.append(py::str(d));
        py::dict entry;
        entry["name"] = name;
        entry["dtype"] = py::str(arr.attr("dtype"));
        entry["shape"] = py::list(arr.attr("shape"));
        entry["nbytes"] = py::int_(bytes.size);
        entry["blocks"] = blocks;
        entries.append(entry);
    }

    py::dict manifest;
    manifest["model_id"] = model_id;
    manifest["kind"] = kind;
    manifest["base"] = base;
    // The manifest keeps the field's own integer value via __index__, not the checked copy.
    manifest["block_size"] = py::reinterpret_steal<py::object>(PyNumber_Index(block_size_field.ptr()));
    manifest["tensors"] = entries;
    const std::string text = json_dumps(manifest);
    {
        py::gil_scoped_release nogil;
        // The blocks and their renames are made durable before the manifest that names them.
        staged.commit();
        write_file_atomic(mpath.dir, mpath.name, text.data(), text.size());
        sync_dir(mpath.dir);
    }
    return manifest;
}

py::dict load_model(py::object self, py::object model_id) {
    require_exact(model_id, Kind::Str, "load_model", "model_id");
    check_model_id(model_id);
    py::object mpath_obj = self.attr("_manifest_path")(model_id);
    const std::string mpath = fs_path(mpath_obj);
    py::object manifest = read_manifest(mpath);
    // Another id can share this file name ("a/b" and "a__b"); its model is not ours.
    if (!same_text(manifest[py::str("model_id")], model_id)) raise_os_error(ENOENT, mpath);

    py::module_ np = numpy();
    const std::string bdir = blocks_dir(self);
    const std::string label = "model " + std::string(py::repr(model_id));
    py::dict result;
    for (auto entry : manifest[py::str("tensors")]) {
        py::object blocks = entry[py::str("blocks")];
        py::object nbytes_obj = entry[py::str("nbytes")];
        py::object dtype = np.attr("dtype")(entry[py::str("dtype")]);
        py::object shape = entry[py::str("shape")];
        py::object name = entry[py::str("name")];

        std::vector<std::string> paths;
        for (auto h : blocks) paths.push_back(join_path(bdir, manifest_digest(h, label)));
        if (PyBool_Check(nbytes_obj.ptr()) || !PyLong_Check(nbytes_obj.ptr()) ||
            PyObject_RichCompareBool(nbytes_obj.ptr(), py::int_(0).ptr(), Py_LT))
            throw py::value_error("manifest of " + label + " has an invalid nbytes: " +
                                  std::string(py::repr(nbytes_obj)));
        // Bools and negatives are refused first, so the cast sees only a non-negative int.
        const size_t nbytes = nbytes_obj.cast<size_t>();

        // Each block is read straight into the array's final buffer.
        auto* buf = new OwnedBuffer(nbytes);
        // The raw buffer is handed to a Python owner at once, which the array keeps alive.
        py::object owner = to_python(buf);
        size_t got = 0;
        {
            py::gil_scoped_release nogil;
            // Blocks fill the buffer back to back; each read is limited to the space still free.
            for (const auto& p : paths) got += read_file_into(p, buf->data() + got, nbytes - got, nullptr);
        }
        // If blocks supply fewer than nbytes, the buffer shrinks to what was read, and frombuffer
        // or reshape then raise instead of returning unread bytes.
        buf->shrink(got);
        py::object arr = np.attr("frombuffer")(owner, py::arg("dtype") = dtype);
        // Reshaped to the stored shape; a stored [1] from a scalar stays 1-D.
        result[name] = arr.attr("reshape")(py::tuple(shape));
    }
    return result;
}

void remove_model(py::object self, py::object model_id) {
    require_exact(model_id, Kind::Str, "remove_model", "model_id");
    check_model_id(model_id);
    SplitPath mpath = split(self.attr("_manifest_path")(model_id));
    const std::string path = join_path(mpath.dir, mpath.name);
    py::object owner = stored_model_id(path);
    // Returns silently, so removing an id whose file name another model owns does nothing.
    if (!owner.is_none() && !same_text(owner, model_id)) return;  // another id's model: leave it alone
    py::gil_scoped_release nogil;
    // Only the manifest goes; its blocks stay until gc finds them unreferenced, and the folder is
    // synced only if a file was removed.
    if (remove_file_if_exists(path)) sync_dir(mpath.dir);
}

}  // namespace zorv::store
