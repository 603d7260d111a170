/*
 * Implements the counting and reporting methods of the DedupStore record, which holds block_size,
 * a digest-to-length map `unique`, a tenant-to-digest-list map `tenants` and a
 * tenant-to-byte-total map `_tenant_bytes`. Both add methods funnel into add_bytes, which cuts the
 * bytes into blocks and hashes them in batches with the GIL released. It then holds the GIL to
 * record each digest in `unique`, append it to the tenant's list and add its length to the
 * tenant's total. The figures sum those two maps, and the ratio, fraction and summary methods
 * reach each other through `self`, so a replaced method is the one used.
 */
#include "dedup/accounting.hpp"

#include "common/args.hpp"
#include "common/blocks.hpp"
#include "common/pyutil.hpp"
#include "common/sha256.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace zorv::dedup {

namespace {

// Blocks are hashed in batches with the GIL released, then counted with it
// held; a batch bounds the digests waiting to become Python objects.
constexpr size_t kBatchBytes = size_t(64) << 20;
// Example: a 1 MiB block size gives 64 blocks per batch; a 4 KiB size would give 16384 and is
// capped at 4096.
constexpr size_t kBatchBlocks = 4096;

// Takes ownership of a new reference from the C API, raising the pending Python error when it is
// null.
py::object steal(PyObject* o) {
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// For a dict this tests keys; -1 means the lookup raised.
bool contains(py::handle map, py::handle key) {
    int r = PySequence_Contains(map.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void set_item(py::handle map, py::handle key, py::handle value) {
    if (PyObject_SetItem(map.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// The record's block size, read once per add: a size below 1 cuts nothing
// sensible, so it is refused before the tenant is registered.
uint64_t current_block_size(py::handle self) {
    py::object v = self.attr("block_size");
    if (!is_real_number(v)) throw py::type_error("block_size must be an integer, not " + type_name(v));
    py::int_ n = to_int(v, "DedupStore", "block_size");
    // Compared as Python integers before narrowing, so a huge value is not truncated into a small
    // or negative one first.
    if (PyObject_RichCompareBool(n.ptr(), py::int_(1).ptr(), Py_LT))
        throw py::value_error("block_size must be at least 1, got " + std::string(py::str(n)));
    int overflow = 0;
    long long b = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    // A value beyond long long becomes UINT64_MAX, which later makes one batch holding a single
    // block that spans the whole input.
    return overflow ? UINT64_MAX : static_cast<uint64_t>(b);
}

// The tenant's digest list, created empty on first sight; an existing list is reused.
py::object tenant_list(py::handle self, py::handle tenant) {
    py::object tenants = self.attr("tenants");
    if (!contains(tenants, tenant)) set_item(tenants, tenant, py::list());
    return steal(PyObject_GetItem(tenants.ptr(), tenant.ptr()));
}

// Counts [data, data + n) for the tenant. `data` must stay valid without the GIL
// (bytes, or an array the caller holds).
void add_bytes(py::handle self, py::handle tenant, const uint8_t* data, size_t n) {
    const uint64_t block_size = current_block_size(self);
    // The tenant is registered before the empty check, so adding zero bytes still creates its
    // empty list.
    py::object digests_of_tenant = tenant_list(self, tenant);
    if (n == 0) return;
    py::object unique = self.attr("unique");
    py::object totals = self.attr("_tenant_bytes");

    // A block size above 64 MiB makes the quotient 0, which is raised to 1 block per batch.
    const uint64_t per_batch = std::max<uint64_t>(1, std::min<uint64_t>(kBatchBytes / block_size, kBatchBlocks));
    // Guards the product against wrapping around.
    const uint64_t batch_span = block_size > UINT64_MAX / per_batch ? UINT64_MAX : block_size * per_batch;
    std::vector<std::string> digests;
    std::vector<size_t> lengths;
    for (size_t start = 0; start < n;) {
        // Every batch but the last is a whole number of blocks, so block boundaries fall where one
        // pass over all n bytes would put them.
        const size_t span = static_cast<size_t>(std::min<uint64_t>(batch_span, n - start));
        digests.clear();
        lengths.clear();
        {
            // The hashing loop touches no Python object; `data` must stay alive and unchanged
            // until it ends.
            py::gil_scoped_release nogil;
            for_each_block(span, block_size, [&](size_t off, size_t len) {
                digests.push_back(sha256_hex(data + start + off, len));
                lengths.push_back(len);
            });
        }
        for (size_t i = 0; i < digests.size(); ++i) {
            py::str digest(digests[i]);
            py::int_ len(lengths[i]);
            // Only the first length seen for a digest is stored, so deduped bytes count each
            // distinct block once.
            if (!contains(unique, digest)) set_item(unique, digest, len);
            // Fast path for an exact list; anything else gets its own append.
            if (PyList_CheckExact(digests_of_tenant.ptr())) {
                if (PyList_Append(digests_of_tenant.ptr(), digest.ptr()) != 0) throw py::error_already_set();
            } else {
                digests_of_tenant.attr("append")(digest);
            }
            // The total is read and rewritten per block, so it grows by every block, duplicates
            // included: that is the naive figure.
            py::object total = contains(totals, tenant) ? steal(PyObject_GetItem(totals.ptr(), tenant.ptr()))
                                                        : py::int_(0);
            set_item(totals, tenant, steal(PyNumber_Add(total.ptr(), len.ptr())));
        }
        start += span;
    }
}

// True while the record's add_tensor_bytes is still this module's own, so
// add_state_dict may count straight from array memory; a replaced method is
// called the long way, with each tensor's bytes.
bool own_add_tensor_bytes(py::handle bound) {
    // Only a bound method whose function is a C function named add_tensor_bytes counts as this
    // module's own.
    if (!PyMethod_Check(bound.ptr())) return false;
    PyObject* f = PyMethod_GET_FUNCTION(bound.ptr());
    return PyCFunction_Check(f) && std::strcmp(reinterpret_cast<PyCFunctionObject*>(f)->m_ml->ml_name,
                                               "add_tensor_bytes") == 0;
}

// Sum of a map's values, left to right from integer 0, as an integer.
py::object integer_sum(py::handle map, const char* func) {
    // Sums from integer 0; a non-int total must be a real number and is passed through to_int.
    py::object total = py::int_(0);
    for (auto v : map.attr("values")()) total = steal(PyNumber_Add(total.ptr(), v.ptr()));
    if (PyLong_CheckExact(total.ptr())) return total;
    if (!is_real_number(total)) throw py::type_error(std::string(func) + "() sum is not a number: " + type_name(total));
    return to_int(total, func, "sum");
}

bool is_zero(py::handle v) {
    // Uses Python ==, so 0.0 also counts as zero.
    int r = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

// Only exact str and exact bytes are accepted.
void add_tensor_bytes(py::object self, py::object tenant, py::object data) {
    require_exact(tenant, Kind::Str, "add_tensor_bytes", "tenant");
    require_exact(data, Kind::Bytes, "add_tensor_bytes", "data");
    add_bytes(self, tenant, reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data.ptr())),
              static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
}

void add_state_dict(py::object self, py::object tenant, py::object sd) {
    require_exact(tenant, Kind::Str, "add_state_dict", "tenant");
    require_exact(sd, Kind::Dict, "add_state_dict", "sd");
    // Names are sorted, so block order in the tenant's list does not follow insertion order; the
    // keys must be mutually orderable.
    py::list names = py::module_::import("builtins").attr("sorted")(sd);
    py::object np = py::module_::import("numpy");
    for (auto name : names) {
        py::object value = steal(PyObject_GetItem(sd.ptr(), name.ptr()));
        // Gives C-order memory, so the bytes hashed are the tensor's C-contiguous bytes.
        py::object arr = np.attr("ascontiguousarray")(value);
        // Looked up for each tensor, so an override set on the instance is honored.
        py::object add = self.attr("add_tensor_bytes");
        if (own_add_tensor_bytes(add)) {
            ArrayBytes bytes = array_bytes(arr);  // holds arr while hashing without the GIL
            add_bytes(self, tenant, bytes.data, bytes.size);
        } else {
            // An override gets a bytes copy of each tensor.
            add(tenant, arr.attr("tobytes")());
        }
    }
}

py::object naive_bytes(py::object self) { return integer_sum(self.attr("_tenant_bytes"), "naive_bytes"); }

py::object deduped_bytes(py::object self) { return integer_sum(self.attr("unique"), "deduped_bytes"); }

py::object dedup_ratio(py::object self) {
    py::object d = self.attr("deduped_bytes")();
    // An empty store reports 1.0 rather than dividing by zero.
    if (is_zero(d)) return py::float_(1.0);
    py::object n = self.attr("naive_bytes")();
    // Example: 300 naive bytes over 100 deduped bytes gives 3.0.
    return steal(PyNumber_Float(steal(PyNumber_TrueDivide(n.ptr(), d.ptr())).ptr()));
}

py::object shared_fraction(py::object self) {
    py::object n = self.attr("naive_bytes")();
    // With no bytes counted, nothing is shared: 0.0.
    if (is_zero(n)) return py::float_(0.0);
    py::object d = self.attr("deduped_bytes")();
    py::object q = steal(PyNumber_TrueDivide(d.ptr(), n.ptr()));
    // Example: 1 - 100/300 gives about 0.667.
    return steal(PyNumber_Float(steal(PyNumber_Subtract(py::float_(1.0).ptr(), q.ptr())).ptr()));
}

// Each figure is fetched through `self`, so the summary agrees with any replaced method.
py::dict summary(py::object self) {
    py::dict s;
    s["tenants"] = py::int_(py::len(self.attr("tenants")));
    s["block_size"] = self.attr("block_size");
    s["naive_bytes"] = self.attr("naive_bytes")();
    s["deduped_bytes"] = self.attr("deduped_bytes")();
    s["unique_blocks"] = py::int_(py::len(self.attr("unique")));
    s["dedup_ratio"] = self.attr("dedup_ratio")();
    s["shared_fraction"] = self.attr("shared_fraction")();
    return s;
}

}  // namespace zorv::dedup
