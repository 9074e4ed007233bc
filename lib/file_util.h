// File operations shared by the wrapper and the client runtime: path tests,
// directory creation, a copy that keeps owner and permissions, a delete and
// an open that retry for a while, a directory scanner and whole-file reads.
// They report failures with negative result codes and never print. Every
// file they open is close-on-exec.
#ifndef QUARVEL_LIB_FILE_UTIL_H_
#define QUARVEL_LIB_FILE_UTIL_H_

#include <dirent.h>

#include <cstddef>
#include <cstdio>
#include <string>

constexpr size_t kPathSize = 4096;

// Path of the last file delete_file failed to remove (process-wide,
// exported by name for the client's tools).
extern "C" char talve_failed_file[kPathSize];

// True when the path can be inspected with symbolic links followed (a
// dangling link does not exist).
bool path_exists(const char* path);
// True when the path itself, without following a final link, is a directory.
bool is_directory(const char* path);
// True when the path itself is a symbolic link.
bool is_symbolic_link(const char* path);

// True when the path (links followed) is a regular file this user may run.
bool is_executable_file(const std::string& path);
// The path of the program `name` (no slash in it) in the directories of
// `search_path` (PATH's form, ':' between directories; an empty entry is
// the current directory), the first one that is a regular executable file;
// "" when there is none.
std::string find_program(const std::string& name, const std::string& search_path);

// Size in bytes (links followed); -161 with *size unchanged when missing.
int get_file_size(const char* path, double* size);

// Success if the path is already a directory; otherwise creates it with mode
// 0771 regardless of the umask. -192 on failure.
int make_dir(const char* path);

// Copies a file and gives the copy the source's owner, group and mode
// (failures of that last step are ignored). -108 when either file cannot be
// opened, -105 when a write falls short (the partial copy stays).
int copy_file(const char* source, const char* destination);

// Removes the path, retrying with random sleeps of up to 2 s for about 5 s.
// 0 when it is gone or never existed; -110 with the path in
// talve_failed_file when it resists.
int delete_file(const char* path);

// Replaces the file with `text` so that a crash leaves either the old file
// or the whole new one: written to "<path>.tmp", synced, renamed into
// place, and the folder synced. 0; -103 when writing or syncing failed
// (the temporary file is removed), -109 when the rename failed. On
// failure errno is that of the failing call (ENOSPC: the disk is full).
int write_file_durably(const char* path, const std::string& text);

// fopen that returns null at once for a missing file opened for reading,
// and otherwise retries a failed open interrupted by a signal up to 5 times
// after random sleeps of up to 1 s. The stream is opened close-on-exec (the
// "e" mode), so no child started meanwhile on another thread inherits it;
// the caller closes it.
FILE* fopen_retry(const char* path, const char* mode);

// Writes `size` bytes of `data` to `file` and closes it, checking every
// step: fwrite (-105), fflush (-216), fsync when `sync` is set (-217) and
// fclose (-103). The stream is closed in every case; 0 when all succeeded.
int write_and_close(FILE* file, const char* data, size_t size, bool sync);

// Replaces `path` with `text`: written to `path`.tmp, synced, and renamed
// into place, so that `path` holds either its old or its new content, never
// a part. 0; -108 when the temporary file cannot be created, the codes of
// write_and_close, or -109 when the rename fails. On failure the temporary
// file is removed.
int write_file_atomically(const char* path, const std::string& text);

// Directory scan that skips names beginning with "."; a null scanner (the
// directory could not be opened) yields nothing.
using DIR_SCANNER = DIR*;
DIR_SCANNER dir_scan_open(const char* path);
bool dir_scan_next(DIR_SCANNER scanner, std::string& name);
void dir_scan_close(DIR_SCANNER scanner);

// The current directory, then "/" and `name` unless it is empty, into a
// buffer of kPathSize bytes (cut if longer).
void path_in_cwd(const char* name, char* out);

// Reads a file into a new NUL-terminated buffer of malloc'ed memory that
// the caller frees. With max_length > 0 at most that many bytes are read:
// the last ones when `tail` is set, else the first. -161 missing, -108
// cannot open, -101 out of memory.
int read_file_buffer(const char* path, char** out, size_t max_length, bool tail);

// As read_file_buffer, into a string holding the text up to the first NUL.
int read_file_text(const char* path, std::string& out, size_t max_length, bool tail);

#endif  // QUARVEL_LIB_FILE_UTIL_H_
