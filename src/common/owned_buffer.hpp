// A read-only byte buffer owned by C++ and exported through the buffer protocol,
// so numpy arrays can be views of memory that files were read straight into.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

namespace zorv {
namespace py = pybind11;

class OwnedBuffer {
public:
    explicit OwnedBuffer(size_t capacity);
    ~OwnedBuffer();
    OwnedBuffer(const OwnedBuffer&) = delete;
    OwnedBuffer& operator=(const OwnedBuffer&) = delete;

    uint8_t* data() { return data_; }
    size_t size() const { return size_; }
    // Exposes only the first n bytes (n <= capacity).
    void shrink(size_t n) { size_ = n < size_ ? n : size_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool mapped_ = false;
};

// Registers the (module-local) Python type; call once in the module's init.
void register_owned_buffer(py::module_& m);

// Wraps a buffer in its Python object, which takes ownership.
py::object to_python(OwnedBuffer* buf);

}  // namespace zorv
