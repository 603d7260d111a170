#include "common/fileio.hpp"

#include "common/errors.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include <io.h>
#define fsync _commit
#endif

namespace zorv {

const char* const kTempPrefix = ".zorv-tmp-";

bool is_temp_name(const std::string& name) { return name.compare(0, std::strlen(kTempPrefix), kTempPrefix) == 0; }

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

namespace {
[[noreturn]] void fail(const std::string& path) { throw OsError(errno, path); }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void write_all(int fd, const uint8_t* p, size_t n, const std::string& path) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            fail(path);
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Opens a file (not a directory) for reading and returns its size.
uint64_t open_for_reading(const std::string& path, Fd* f) {
    f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f->fd < 0) fail(path);
    struct stat st;
    if (::fstat(f->fd, &st) != 0) fail(path);
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        fail(path);
    }
    return static_cast<uint64_t>(st.st_size);
}

std::string temp_name(const std::string& name) {
    static std::atomic<uint64_t> counter{0};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%ld-%llu-", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(counter.fetch_add(1)));
    return std::string(kTempPrefix) + buf + name;
}
}  // namespace

bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

uint64_t file_size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) fail(path);
    return static_cast<uint64_t>(st.st_size);
}

size_t read_file_into(const std::string& path, uint8_t* dst, size_t cap, uint64_t* file_len) {
    Fd f;
    const uint64_t size = open_for_reading(path, &f);
    if (file_len) *file_len = size;
    size_t got = 0;
    while (got < cap) {
        ssize_t r = ::read(f.fd, dst + got, cap - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            fail(path);
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

std::string read_file(const std::string& path) {
    Fd f;
    std::string out;
    out.resize(static_cast<size_t>(open_for_reading(path, &f)));
    size_t got = 0;
    for (;;) {
        if (got == out.size()) out.resize(out.size() + 4096);  // the file may have grown
        ssize_t r = ::read(f.fd, &out[got], out.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            fail(path);
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

void write_file_atomic(const std::string& dir, const std::string& name, const void* data, size_t n) {
    const std::string tmp = join_path(dir, temp_name(name));
    const std::string dst = join_path(dir, name);
    {
        Fd f;
        f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (f.fd < 0) fail(tmp);
        try {
            write_all(f.fd, static_cast<const uint8_t*>(data), n, tmp);
            if (::fsync(f.fd) != 0) fail(tmp);
        } catch (...) {
            ::unlink(tmp.c_str());
            throw;
        }
    }
    if (::rename(tmp.c_str(), dst.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        throw OsError(e, dst);
    }
}

void sync_dir(const std::string& dir) {
#ifndef _WIN32
    Fd f;
    f.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f.fd < 0) fail(dir);
    if (::fsync(f.fd) != 0 && errno != EINVAL) fail(dir);
#else
    (void)dir;
#endif
}

std::vector<std::string> list_dir(const std::string& dir, bool* missing) {
    if (missing) *missing = false;
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        if (errno == ENOENT && missing) {
            *missing = true;
            return names;
        }
        fail(dir);
    }
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (e == nullptr) {
            int err = errno;
            ::closedir(d);
            if (err != 0) throw OsError(err, dir);
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    return names;
}

void remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) fail(path);
}

bool remove_file_if_exists(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    fail(path);
}

}  // namespace zorv
