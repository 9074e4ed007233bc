/*
 * Wraps stat, stdio and descriptor calls so that failures come back as a code, null or false. Both
 * replacing writers fill "<path>.tmp" beside the target and rename it only after a sync, while the
 * text reader is a thin layer over the buffer reader. Opens that may wait go through fopen_retry,
 * which adds the close-on-exec mode by way of one small helper. State shared by the whole process
 * is touched in three places: the failed-path buffer, the umask during a directory creation, and
 * the sequence of rand().
 */
#include "lib/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/bounded_string.h"
#include "lib/clock.h"
#include "lib/errors.h"

char talve_failed_file[kPathSize];

namespace {

// A uniformly random time in [0, scale] seconds, from rand().
double random_seconds(double scale) {
  // The product is computed in double, so it cannot overflow an int. With scale 2.0 and rand()
  // giving 1073741824, the result is about 1.0 second.
  return scale * rand() / 2147483647.0;
}

// fopen with the "e" mode added: the descriptor is close-on-exec from the
// moment it exists, so a child started on another thread never inherits it.
FILE* open_close_on_exec(const char* path, const char* mode) {
  // Room for 14 mode characters, the added "e" and the NUL: "wb" becomes "wbe". A longer mode
  // would be cut and lose the "e".
  char with_cloexec[16];
  snprintf(with_cloexec, sizeof with_cloexec, "%se", mode);
  return fopen(path, with_cloexec);
}

}  // namespace

bool is_executable_file(const std::string& path) {
  struct stat info;
  // The regular-file test is needed because directories usually carry execute permission too, and
  // access() alone would accept them.
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string find_program(const std::string& name, const std::string& search_path) {
  if (name.empty() || name.find('/') != std::string::npos) return "";
  size_t start = 0;
  for (;;) {
    size_t colon = search_path.find(':', start);
    // Without a further colon the count is npos, which takes the rest of the string.
    // "/usr/bin::/bin" yields "/usr/bin", then "" (searched as "."), then "/bin"; an empty search
    // path is one empty entry.
    std::string folder =
        search_path.substr(start, colon == std::string::npos ? colon : colon - start);
    std::string path = (folder.empty() ? std::string(".") : folder) + "/" + name;
    if (is_executable_file(path)) return path;
    if (colon == std::string::npos) return "";
    start = colon + 1;
  }
}

bool path_exists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0;
}

bool is_directory(const char* path) {
  struct stat info;
  return lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_symbolic_link(const char* path) {
  struct stat info;
  return lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
}

int get_file_size(const char* path, double* size) {
  struct stat info;
  if (stat(path, &info) != 0) return ERR_NOT_FOUND;
  *size = static_cast<double>(info.st_size);
  return 0;
}

int make_dir(const char* path) {
  // The test does not follow a final link, so a symbolic link to a directory goes on to mkdir,
  // which fails because the name is taken.
  if (is_directory(path)) return 0;
  // The umask belongs to the whole process, so it is cleared for this single call and put back
  // before the result is looked at.
  mode_t old_mask = umask(0);
  int result = mkdir(path, 0771);
  umask(old_mask);
  return result == 0 ? 0 : ERR_MKDIR_FAILED;
}

int copy_file(const char* source, const char* destination) {
  FILE* in = fopen_retry(source, "r");
  if (in == nullptr) return ERR_FOPEN_FAILED;
  FILE* out = fopen_retry(destination, "w");
  if (out == nullptr) {
    fclose(in);
    return ERR_FOPEN_FAILED;
  }
  int result = 0;
  char chunk[65536];
  size_t count;
  while ((count = fread(chunk, 1, sizeof chunk, in)) > 0) {
    if (fwrite(chunk, 1, count, out) < count) {
      result = ERR_FWRITE_FAILED;
      break;
    }
  }
  fclose(in);
  // Data still buffered is written here; a short final write is a failure too.
  if (fclose(out) != 0 && result == 0) result = ERR_FWRITE_FAILED;

  struct stat info;
  if (lstat(source, &info) == 0) {
    if (chown(destination, info.st_uid, info.st_gid) != 0) {
      // Not permitted for an unprivileged user unless the owner is ours.
    }
    // The mode comes after the owner because chown can clear the set-user-ID and set-group-ID
    // bits. The mask drops the file type: 0100644 becomes 0644.
    chmod(destination, info.st_mode & 07777);
  }
  return result;
}

int delete_file(const char* path) {
  if (!path_exists(path)) return 0;
  if (unlink(path) == 0) return 0;
  double start = now_seconds();
  // The sleep precedes each new attempt and the time is tested after it, so at least one retry
  // happens. A last sleep begun just before 5 s can stretch the total to nearly 7 s.
  do {
    sleep_seconds(random_seconds(2.0));
    if (unlink(path) == 0) return 0;
  } while (now_seconds() - start < 5.0);
  copy_bounded(talve_failed_file, path, sizeof talve_failed_file);
  return ERR_UNLINK_FAILED;
}

FILE* fopen_retry(const char* path, const char* mode) {
  if (strchr(mode, 'r') != nullptr && !path_exists(path)) return nullptr;
  FILE* file = open_close_on_exec(path, mode);
  if (file != nullptr) return file;
  for (int retry = 0; retry < 5; ++retry) {
    // Saved before the sleep, which may itself change errno.
    int last_error = errno;
    sleep_seconds(random_seconds(1.0));
    if (last_error != EINTR) return nullptr;
    file = open_close_on_exec(path, mode);
    if (file != nullptr) return file;
  }
  return nullptr;
}

int write_and_close(FILE* file, const char* data, size_t size, bool sync) {
  // The first failure decides the code: later steps run only while the result is 0, except fclose,
  // which must run to release the stream.
  int result = 0;
  if (size > 0 && fwrite(data, 1, size, file) != size) result = ERR_FWRITE_FAILED;
  if (result == 0 && fflush(file) != 0) result = ERR_FFLUSH_FAILED;
  if (result == 0 && sync && fsync(fileno(file)) != 0) result = ERR_FSYNC_FAILED;
  if (fclose(file) != 0 && result == 0) result = ERR_WRITE_FAILED;
  return result;
}

int write_file_atomically(const char* path, const std::string& text) {
  std::string temporary = std::string(path) + ".tmp";
  FILE* file = fopen_retry(temporary.c_str(), "wb");
  if (file == nullptr) return ERR_FOPEN_FAILED;
  // Synced before the rename, so the final name never points at data that is still only in memory.
  int result = write_and_close(file, text.data(), text.size(), true);
  if (result == 0 && rename(temporary.c_str(), path) != 0) result = ERR_RENAME_FAILED;
  if (result != 0) unlink(temporary.c_str());
  return result;
}

DIR_SCANNER dir_scan_open(const char* path) {
  // A null result may be passed on as it is: the other two scan functions accept it, so callers
  // need no check of their own.
  return opendir(path);
}

bool dir_scan_next(DIR_SCANNER scanner, std::string& name) {
  if (scanner == nullptr) return false;
  while (dirent* item = readdir(scanner)) {
    if (item->d_name[0] == '.') continue;
    // Copied out because the next readdir may overwrite the entry. At the end of the scan `name`
    // keeps its last value.
    name = item->d_name;
    return true;
  }
  return false;
}

void dir_scan_close(DIR_SCANNER scanner) {
  if (scanner != nullptr) closedir(scanner);
}

void path_in_cwd(const char* name, char* out) {
  // getcwd leaves the buffer undefined on failure; the empty string gives the appends below a
  // terminated text to extend.
  if (getcwd(out, kPathSize) == nullptr) out[0] = '\0';
  if (name[0] != '\0') {
    append_bounded(out, "/", kPathSize);
    append_bounded(out, name, kPathSize);
  }
}

int read_file_buffer(const char* path, char** out, size_t max_length, bool tail) {
  double file_size = 0;
  int result = get_file_size(path, &file_size);
  if (result != 0) return result;
  FILE* file = open_close_on_exec(path, "rb");
  if (file == nullptr) return ERR_FOPEN_FAILED;
  size_t size = static_cast<size_t>(file_size);
  // With a size of 1000 and a limit of 300, a tail read seeks to offset 700 and a head read stays
  // at 0; both then read 300 bytes.
  if (max_length != 0 && size > max_length) {
    if (tail) fseeko(file, static_cast<off_t>(size - max_length), SEEK_SET);
    size = max_length;
  }
  char* buffer = static_cast<char*>(malloc(size + 1));
  if (buffer == nullptr) {
    fclose(file);
    return ERR_MALLOC_FAILED;
  }
  size_t count = fread(buffer, 1, size, file);
  // Terminated at the count really read, which is below `size` if the file shrank meanwhile. Bytes
  // added after the size was taken are not read.
  buffer[count] = '\0';
  fclose(file);
  *out = buffer;
  return 0;
}

int read_file_text(const char* path, std::string& out, size_t max_length, bool tail) {
  out.clear();
  char* buffer = nullptr;
  int result = read_file_buffer(path, &buffer, max_length, tail);
  if (result != 0) return result;
  out = buffer;
  free(buffer);
  return 0;
}

int write_file_durably(const char* path, const std::string& text) {
  std::string temporary = std::string(path) + ".tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ERR_WRITE_FAILED;
  bool ok = true;
  int error = 0;
  // write() may take only part of the data, so `done` advances by what was accepted. An
  // interrupted call is repeated from the same offset, and a write that accepts nothing is
  // reported as a full disk.
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    ok = written > 0;
    if (ok) done += static_cast<size_t>(written);
    if (!ok) error = written < 0 ? errno : ENOSPC;
  }
  if (ok && fsync(fd) != 0) {
    ok = false;
    error = errno;
  }
  // The descriptor is closed even after a failure, but an earlier error keeps its place in
  // `error`.
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(temporary.c_str());
    // Restored because unlink may have overwritten the errno that the caller is to see.
    errno = error;
    return ERR_WRITE_FAILED;
  }
  if (rename(temporary.c_str(), path) != 0) {
    error = errno;
    unlink(temporary.c_str());
    errno = error;
    return ERR_RENAME_FAILED;
  }
  std::string folder = path;
  size_t slash = folder.rfind('/');
  // "a/b.txt" gives "a", "b.txt" gives "." and "/b.txt" gives "/".
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    // Syncing the folder makes the rename itself last through a crash. Its result is not checked,
    // since the new file is already in place by then.
    fsync(folder_fd);
    close(folder_fd);
  }
  return 0;
}
