/*
 * POSIX file helpers that throw OsError carrying errno and the path on failure. A single file is
 * written atomically: a uniquely named temporary in the target directory is filled, synced, then
 * renamed over the destination. StagedWrites does this for many files: each write creates and
 * fills a temporary, flushes are batched and, on Linux, submitted as asynchronous fdatasync
 * through the kernel AIO system calls, and each completed flush renames its file. commit drains
 * every pending flush and then syncs the directory once.
 */
#include "common/fileio.hpp"

#include "common/errors.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/aio_abi.h>
#include <sys/syscall.h>
#endif

#ifdef _WIN32
#include <io.h>
// On Windows fsync maps to _commit, so the fsync calls below compile unchanged.
#define fsync _commit
#endif

namespace zorv {

const char* const kTempPrefix = ".zorv-tmp-";

// Prefix test: compare returns 0 only when the first strlen(kTempPrefix) characters match, so a
// shorter name never matches.
bool is_temp_name(const std::string& name) { return name.compare(0, std::strlen(kTempPrefix), kTempPrefix) == 0; }

// An empty dir gives the bare name, and a trailing slash is not doubled: ("a/", "b") gives "a/b".
std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

namespace {
// Reads errno at the throw, so it must run right after the failed call, before anything else can
// overwrite errno.
[[noreturn]] void fail(const std::string& path) { throw OsError(errno, path); }

struct Fd {
    int fd = -1;
    // Closing on scope exit releases the descriptor on every throw path.
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void write_all(int fd, const uint8_t* p, size_t n, const std::string& path) {
    while (n > 0) {
        // write may accept fewer bytes than asked; the loop resumes after the part written and
        // retries on EINTR.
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
    // Opening a directory read-only succeeds, so the type is checked and reported as EISDIR.
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        fail(path);
    }
    return static_cast<uint64_t>(st.st_size);
}

// Creates a new temporary file in dir, open for writing; *path receives its path.
// A name left by an earlier process of the same id is skipped, not reused.
int create_temp(const std::string& dir, std::string* path) {
    static std::atomic<uint64_t> counter{0};
    for (;;) {
        char buf[64];
        // The name is pid-counter, e.g. .zorv-tmp-4121-0 and then .zorv-tmp-4121-1; the atomic
        // counter keeps names distinct across threads.
        std::snprintf(buf, sizeof buf, "%ld-%llu", static_cast<long>(::getpid()),
                      static_cast<unsigned long long>(counter.fetch_add(1)));
        *path = join_path(dir, std::string(kTempPrefix) + buf);
        // O_EXCL makes creation fail with EEXIST instead of opening an existing file, so a stale
        // name just advances the counter and retries.
        int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) return fd;
        if (errno != EEXIST) fail(*path);
    }
}

// Flushes a file's bytes and the metadata needed to read them back.
void flush_data(int fd, const std::string& path) {
#if defined(__linux__)
    // fdatasync skips metadata such as timestamps that reading the data back does not need.
    if (::fdatasync(fd) != 0) fail(path);
#else
    if (::fsync(fd) != 0) fail(path);
#endif
}

// Asks the kernel to start writing the file's dirty pages now, without waiting.
void start_writeback(int fd, size_t n) {
#if defined(__linux__)
    // Only a hint: durability comes from flush_data, so a failure here changes nothing.
    (void)::sync_file_range(fd, 0, static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)n;
#endif
}
}  // namespace

bool path_exists(const std::string& path) {
    struct stat st;
    // Any stat failure, permission errors included, counts as absent; symbolic links are followed.
    return ::stat(path.c_str(), &st) == 0;
}

uint64_t file_size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) fail(path);
    return static_cast<uint64_t>(st.st_size);
}

// Reads at most cap bytes and returns fewer when the file is shorter; *file_len reports the size
// at open even when it exceeds cap.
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
    // Sized from fstat first, so a file that does not change is read without regrowing the buffer.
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
    // Trims to the bytes actually read, which also covers a file that shrank.
    out.resize(got);
    return out;
}

void write_file_atomic(const std::string& dir, const std::string& name, const void* data, size_t n) {
    std::string tmp;
    const std::string dst = join_path(dir, name);
    {
        Fd f;
        // The temporary lives in the destination directory, so the rename stays on one file system
        // and replaces dst in one step.
        f.fd = create_temp(dir, &tmp);
        try {
            write_all(f.fd, static_cast<const uint8_t*>(data), n, tmp);
            // The data is synced before the rename, so dst never names a file whose bytes are
            // unwritten; this function does not sync the directory.
            if (::fsync(f.fd) != 0) fail(tmp);
        } catch (...) {
            ::unlink(tmp.c_str());
            throw;
        }
    }
    if (::rename(tmp.c_str(), dst.c_str()) != 0) {
        // errno is saved before unlink can overwrite it.
        int e = errno;
        ::unlink(tmp.c_str());
        throw OsError(e, dst);
    }
}

#if defined(__linux__)
namespace {
// Raw system calls for the kernel's native AIO interface, with no library wrapper.
long aio_setup(unsigned nr, aio_context_t* ctx) { return ::syscall(SYS_io_setup, nr, ctx); }
long aio_submit(aio_context_t ctx, long n, iocb** cbs) { return ::syscall(SYS_io_submit, ctx, n, cbs); }
long aio_getevents(aio_context_t ctx, long min_nr, long nr, io_event* ev) {
    return ::syscall(SYS_io_getevents, ctx, min_nr, nr, ev, nullptr);
}
void aio_destroy(aio_context_t ctx) { ::syscall(SYS_io_destroy, ctx); }
}  // namespace
#endif

// A batch of 0 is treated as 1, and the in-flight limit is at least one batch: batch 8 with max 4
// gives max_in_flight_ 8.
StagedWrites::StagedWrites(std::string dir, size_t batch, size_t max_in_flight)
    : dir_(std::move(dir)), batch_(batch ? batch : 1), max_in_flight_(std::max(max_in_flight, batch_)) {
#if defined(__linux__)
    aio_context_t ctx = 0;
    // The context has room for max_in_flight_ + batch_ requests, a full batch on top of the limit;
    // aio_ is set only when setup succeeds, and without a context each write flushes
    // synchronously.
    if (aio_setup(static_cast<unsigned>(max_in_flight_ + batch_), &ctx) == 0) aio_ = ctx;
#endif
}

StagedWrites::~StagedWrites() {
    stop_async();  // waits for the flushes still running
    // Files still pending were never renamed; their temporaries are closed and deleted.
    for (auto& item : pending_) {
        ::close(item.second.fd);
        ::unlink(item.second.tmp.c_str());
    }
}

void StagedWrites::stop_async() {
#if defined(__linux__)
    // in_flight_ is reset because events of a destroyed context can no longer be read.
    if (aio_) aio_destroy(aio_);
#endif
    aio_ = 0;
    in_flight_ = 0;
}

void StagedWrites::write(const std::string& name, const void* data, size_t n) {
    Pending created;
    created.fd = create_temp(dir_, &created.tmp);
    created.dst = join_path(dir_, name);
    const uint64_t id = next_id_++;
    Pending& p = pending_.emplace(id, std::move(created)).first->second;  // the destructor removes it on failure
    write_all(p.fd, static_cast<const uint8_t*>(data), n, p.tmp);
    // Starting writeback early leaves the later fdatasync less to write.
    start_writeback(p.fd, n);
    if (!aio_) {
        flush_data(p.fd, p.tmp);
        finish(id, 0);
        return;
    }
    waiting_.push_back(id);
    if (waiting_.size() >= batch_) submit_waiting();
    // Waits only for enough completions to bring in_flight_ back to the limit: with in_flight_ 10
    // and max 8 it waits for 2.
    reap(in_flight_ > max_in_flight_ ? in_flight_ - max_in_flight_ : 0);
}

// Hands the waiting files' flushes to the kernel; when it refuses them, waits for
// those already running and flushes the rest in turn.
void StagedWrites::submit_waiting() {
#if defined(__linux__)
    size_t done = 0;
    // Loops until every waiting file is submitted or async mode is switched off.
    while (aio_ && done < waiting_.size()) {
        std::vector<iocb> cbs(waiting_.size() - done);
        std::vector<iocb*> ptrs(cbs.size());
        for (size_t i = 0; i < cbs.size(); ++i) {
            std::memset(&cbs[i], 0, sizeof cbs[i]);
            // The iocb array is rebuilt each pass from the first unsubmitted id, since io_submit
            // may accept only a leading part.
            cbs[i].aio_fildes = static_cast<uint32_t>(pending_.at(waiting_[done + i]).fd);
            cbs[i].aio_lio_opcode = IOCB_CMD_FDSYNC;
            // aio_data carries the pending id, which reap hands back to finish.
            cbs[i].aio_data = waiting_[done + i];
            ptrs[i] = &cbs[i];
        }
        const long k = aio_submit(aio_, static_cast<long>(ptrs.size()), ptrs.data());
        if (k < 0 && errno == EINTR) continue;
        if (k > 0) {
            done += static_cast<size_t>(k);
            in_flight_ += static_cast<size_t>(k);
        } else if (k < 0 && errno == EAGAIN && in_flight_ > 0) {
            reap(1);
        } else {  // refused: kernel without asynchronous fsync, file system or sandbox
            reap(in_flight_);
            stop_async();
        }
    }
#endif
    std::vector<uint64_t> rest(waiting_.begin() + static_cast<std::ptrdiff_t>(std::min(done, waiting_.size())),
                               waiting_.end());
    // Cleared before flushing, so if flush_data throws, the remaining files are left only in
    // pending_, where the destructor deletes them.
    waiting_.clear();
    for (uint64_t id : rest) {
        // Files the kernel did not take, all of them once async mode is off, are flushed and
        // renamed here.
        flush_data(pending_.at(id).fd, pending_.at(id).tmp);
        finish(id, 0);
    }
}

// Waits until at least `min_done` flushes have completed, and renames every
// file whose flush has.
void StagedWrites::reap(size_t min_done) {
#if defined(__linux__)
    if (!aio_) return;
    constexpr long kEvents = 64;
    io_event ev[kEvents];
    size_t done = 0;
    for (;;) {
        // Blocks only for the events still required, capped at the array size; once enough are
        // done want is 0 and the call just collects what is ready.
        const long want = done < min_done ? static_cast<long>(std::min<size_t>(min_done - done, kEvents)) : 0;
        const long k = aio_getevents(aio_, want, kEvents, ev);
        if (k < 0) {
            if (errno == EINTR) continue;
            throw OsError(errno, dir_);
        }
        in_flight_ -= static_cast<size_t>(k);
        // res holds the flush's result, a negative errno on failure.
        for (long j = 0; j < k; ++j) finish(ev[j].data, static_cast<long>(ev[j].res));
        done += static_cast<size_t>(k);
        // A full array may mean more events are ready, so the loop polls again.
        if (done >= min_done && k < kEvents) break;  // nothing more is ready
    }
#else
    (void)min_done;
#endif
}

void StagedWrites::finish(uint64_t id, long result) {
    auto it = pending_.find(id);
    Pending& p = it->second;
    // On failure the entry stays in pending_, so the destructor removes its temporary.
    if (result < 0) throw OsError(static_cast<int>(-result), p.tmp);
    if (::rename(p.tmp.c_str(), p.dst.c_str()) != 0) throw OsError(errno, p.dst);
    ::close(p.fd);
    pending_.erase(it);
    // Records that the directory gained entries, so commit syncs it.
    renamed_ = true;
}

// Order matters: submit the last partial batch, wait for every flush (each renames its file), then
// sync the directory so the renames persist.
void StagedWrites::commit() {
    submit_waiting();
    reap(in_flight_);
    if (renamed_) sync_dir(dir_);
    renamed_ = false;
}

void sync_dir(const std::string& dir) {
#ifndef _WIN32
    Fd f;
    f.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f.fd < 0) fail(dir);
    // EINVAL means the file system cannot sync a directory; that is tolerated.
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
        // A missing directory yields an empty list only when the caller passes missing; otherwise
        // it raises like any other failure.
        if (errno == ENOENT && missing) {
            *missing = true;
            return names;
        }
        fail(dir);
    }
    for (;;) {
        // errno is zeroed so a null readdir can tell the end of the directory (errno still 0) from
        // an error.
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (e == nullptr) {
            int err = errno;
            ::closedir(d);
            if (err != 0) throw OsError(err, dir);
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // Names come in the order readdir yields them, unsorted.
        names.emplace_back(e->d_name);
    }
    return names;
}

void remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) fail(path);
}

bool remove_file_if_exists(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return true;
    // A missing file returns false; any other failure raises.
    if (errno == ENOENT) return false;
    fail(path);
}

}  // namespace zorv
