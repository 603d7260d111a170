// File I/O on file-system paths (bytes as os.fsencode gives them). Every function
// touches no Python object and throws OsError, so callers may release the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zorv {

// Temporary files the system writes are named this prefix, the process id and a
// counter: never "*.json" and never a digest, so no reader of the vault format
// takes one for a manifest or a block.
extern const char* const kTempPrefix;
bool is_temp_name(const std::string& name);

std::string join_path(const std::string& dir, const std::string& name);

// True when something (file, directory, live link) exists at path.
bool path_exists(const std::string& path);

// Size the file system reports for path, following links.
uint64_t file_size(const std::string& path);

// Reads the whole file.
std::string read_file(const std::string& path);

// Reads up to `cap` bytes of the file into dst and returns how many were read;
// `*file_len` receives the file's full length.
size_t read_file_into(const std::string& path, uint8_t* dst, size_t cap, uint64_t* file_len);

// Writes data to a temporary file in `dir`, flushes it to disk and renames it
// to `name`, so no short or damaged file ever stands under the final name.
void write_file_atomic(const std::string& dir, const std::string& name, const void* data, size_t n);

// Flushes a directory's entries (the renames into it) to disk.
void sync_dir(const std::string& dir);

// Durable files written one after another into one directory, with the disk
// working while the caller prepares the next. Each file is written under a
// temporary name and its write-back starts at once; the flushes (fdatasync) of
// every `batch` files are handed together to the kernel's asynchronous I/O, so
// they share the journal commits and device cache flushes, and at most
// `max_in_flight` files wait for theirs. A file is renamed to its final name only
// once its flush has completed, so nothing stands under a final name before its
// bytes are on disk. Without asynchronous flushes (other systems, or a kernel or
// sandbox that refuses them) each file is flushed in turn. No thread is started.
// Files not renamed when the object is destroyed (an error part-way) are
// removed. Touches no Python object.
class StagedWrites {
public:
    StagedWrites(std::string dir, size_t batch, size_t max_in_flight);
    ~StagedWrites();
    StagedWrites(const StagedWrites&) = delete;
    StagedWrites& operator=(const StagedWrites&) = delete;

    void write(const std::string& name, const void* data, size_t n);
    // Waits for every flush, renames the last files and makes the renames durable.
    void commit();

private:
    struct Pending {
        int fd;
        std::string tmp, dst;
    };
    void submit_waiting();
    void reap(size_t min_done);
    void finish(uint64_t id, long result);
    void stop_async();

    std::string dir_;
    size_t batch_, max_in_flight_;
    uint64_t next_id_ = 0;
    std::map<uint64_t, Pending> pending_;  // written, not yet renamed
    std::vector<uint64_t> waiting_;        // written, flush not yet submitted
    size_t in_flight_ = 0;
    unsigned long aio_ = 0;  // asynchronous I/O context; 0 when flushes run in turn
    bool renamed_ = false;
};

// Names of the entries of dir (without "." and ".."), in listing order. A
// directory that does not exist sets *missing and lists empty; every other
// failure (not a directory, no permission) throws: it is never "nothing there".
std::vector<std::string> list_dir(const std::string& dir, bool* missing);

// Deletes a file; throws on failure (a vanished file included).
void remove_file(const std::string& path);

// Deletes a file; returns false when it did not exist.
bool remove_file_if_exists(const std::string& path);

}  // namespace zorv
