/*
 * Allocates the memory behind _OwnedBuffer: an anonymous mapping with a huge-page hint from 4 MiB
 * on Linux, malloc otherwise, with mapped_ choosing the matching release in the destructor.
 */
#include "common/owned_buffer.hpp"

#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zorv {

namespace {
// Large buffers are mapped with transparent huge pages where the kernel offers
// them: first-touch page faults otherwise cost more than reading the bytes.
constexpr size_t kHugeThreshold = size_t(4) << 20;
}  // namespace

OwnedBuffer::OwnedBuffer(size_t capacity) : size_(capacity), capacity_(capacity) {
#if defined(__linux__)
    if (capacity >= kHugeThreshold) {
        void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        ::madvise(p, capacity, MADV_HUGEPAGE);
#endif
        data_ = static_cast<uint8_t*>(p);
        mapped_ = true;
        return;
    }
#endif
    // A zero capacity still asks malloc for one byte, so a null result can only mean failure.
    data_ = static_cast<uint8_t*>(std::malloc(capacity ? capacity : 1));
    if (data_ == nullptr) throw std::bad_alloc();
}

OwnedBuffer::~OwnedBuffer() {
#if defined(__linux__)
    if (mapped_) {
        ::munmap(data_, capacity_);
        return;
    }
#endif
    std::free(data_);
}

void register_owned_buffer(py::module_& m) {
    py::class_<OwnedBuffer>(m, "_OwnedBuffer", py::buffer_protocol(), py::module_local())
        .def_buffer([](OwnedBuffer& b) {
            return py::buffer_info(b.data(), 1, "B", 1, {static_cast<py::ssize_t>(b.size())}, {1},
                                   /*readonly=*/true);
        });
}

// take_ownership hands the pointer to the Python object, which deletes the buffer when it is
// collected; the caller must not free it afterwards.
py::object to_python(OwnedBuffer* buf) { return py::cast(buf, py::return_value_policy::take_ownership); }

}  // namespace zorv
