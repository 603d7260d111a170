// File I/O on file-system paths (bytes as os.fsencode gives them). Every function
// touches no Python object and throws OsError, so callers may release the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorv {

// Temporary files the system writes start with this prefix; they are never
// taken for blocks or manifests.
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

// Names of the entries of dir (without "." and ".."), in listing order. A
// directory that does not exist sets *missing and lists empty; every other
// failure (not a directory, no permission) throws: it is never "nothing there".
std::vector<std::string> list_dir(const std::string& dir, bool* missing);

// Deletes a file; throws on failure (a vanished file included).
void remove_file(const std::string& path);

// Deletes a file; returns false when it did not exist.
bool remove_file_if_exists(const std::string& path);

}  // namespace zorv
