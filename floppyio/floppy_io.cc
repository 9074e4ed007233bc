/*
 * Passes text between two sides through one image file, split into an area for each direction and
 * a control byte for each. send() fills its output area and then raises its control byte;
 * receive() reads the input area and lowers the byte. With F_HANDSHAKE each waits on that byte, so
 * the sender returns once the reader has taken the text. Errors stick: after one is recorded,
 * further calls are refused until clear_error().
 */
#include "floppyio/floppy_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lib/clock.h"

FloppyIOException::FloppyIOException(int32_t error_code, const std::string& error_message)
    : code(error_code),
      message(error_message),
      text_(error_message + ". Error code = " + std::to_string(error_code)) {}

const char* FloppyIOException::what() const noexcept {
  return text_.c_str();
}

FloppyIO::FloppyIO(const char* path, int flags) {
  use_exceptions = (flags & F_THROW) != 0;
  int create = O_CREAT | O_TRUNC;
  fd = open(path, O_RDWR | O_CLOEXEC | ((flags & F_NOCREATE) ? 0 : create), 0666);
  if (flags & F_NOCREATE) {
    if (fd < 0) {
      // The file made here is empty, so F_NOZERO is dropped below and reset() gives it its full
      // size.
      fd = open(path, O_RDWR | O_CLOEXEC | create, 0666);
      if (fd < 0) {
        record_error(-3,
                     "Error while creating floppy I/O file, because it wasn't found even though "
                     "F_NOCREATE was specified!");
        return;
      }
      flags &= ~F_NOZERO;
    }
  } else if (fd < 0) {
    record_error(-3, "Error while creating floppy I/O file!");
    return;
  }
  image_size = 28672;
  sz_output = image_size / 2 - 1;
  sz_input = sz_output;
  // The two views mirror each other, so one side's output is the other's input. Areas start at 0
  // and 14335, 14335 bytes each; the control bytes are 28670 and 28671, the last of the image.
  if (flags & F_GUESTVIEW) {
    ofs_input = 0;
    ofs_output = sz_input;
    ofs_ctrl_in = sz_input + sz_output;
    ofs_ctrl_out = ofs_ctrl_in + 1;
  } else {
    ofs_output = 0;
    ofs_input = sz_output;
    ofs_ctrl_out = sz_input + sz_output;
    ofs_ctrl_in = ofs_ctrl_out + 1;
  }
  synchronized = (flags & F_HANDSHAKE) != 0;
  timeout = 5;
  if (!(flags & F_NOZERO)) reset();
}

FloppyIO::~FloppyIO() {
  if (fd >= 0) close(fd);
}

bool FloppyIO::stream_good() const {
  return fd >= 0 && !io_failed;
}

void FloppyIO::write_at(int32_t offset, const char* data, size_t size) {
  size_t done = 0;
  while (!io_failed && done < size) {
    ssize_t count = pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    // A failure is only flagged here; callers turn it into an error code through stream_good().
    if (count <= 0) io_failed = true;
    if (count > 0) done += static_cast<size_t>(count);
  }
}

void FloppyIO::read_at(int32_t offset, char* data, size_t size) {
  size_t done = 0;
  while (!io_failed && done < size) {
    ssize_t count = pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) io_failed = true;  // an error, or the image ends early
    if (count > 0) done += static_cast<size_t>(count);
  }
}

bool FloppyIO::ready() {
  return error_code == 0 && stream_good();
}

void FloppyIO::clear_error() {
  error_code = 0;
  error_str.clear();
  // A file that never opened stays not ready, as fd is left alone.
  io_failed = false;
}

int FloppyIO::record_error(int32_t code, const char* message) {
  error_code = code;
  // Earlier messages are kept in parentheses behind the newest; a thrown exception carries the
  // newest alone.
  error_str =
      error_str.empty() ? std::string(message) : std::string(message) + " (" + error_str + ")";
  if (use_exceptions) throw FloppyIOException(code, message);
  return code;
}

void FloppyIO::reset() {
  if (!ready()) {
    record_error(-4, "Stream is not ready!");
    return;
  }
  std::vector<char> zeros(static_cast<size_t>(image_size), 0);
  // Zeroing the whole image also lowers both control bytes, dropping any message still waiting.
  write_at(0, zeros.data(), zeros.size());
}

int FloppyIO::send(const std::string& text) {
  std::vector<char> block(static_cast<size_t>(sz_output), 0);
  if (!ready()) return record_error(-4, "Stream is not ready!");
  size_t length = text.size();
  // At most 14334 bytes are sent, the rest is cut off; the zero left at the end tells the reader
  // where the text stops.
  if (length > static_cast<size_t>(sz_output - 1)) length = static_cast<size_t>(sz_output - 1);
  text.copy(block.data(), length);
  if (!stream_good()) return record_error(-1, "I/O Stream reported no-good state while sending!");
  write_at(ofs_output, block.data(), block.size());
  if (!stream_good()) return record_error(-1, "I/O Stream reported no-good state while sending!");
  const char raised = 1;
  // Raised only after the block is written, so a reader waiting for it finds the whole text.
  write_at(ofs_ctrl_out, &raised, 1);
  if (synchronized) {
    int result = wait_for_sync(ofs_ctrl_out, 0, timeout);
    if (result < 0) return result;
  }
  return static_cast<int>(length);
}

int FloppyIO::receive(std::string* result) {
  if (!ready()) return record_error(-4, "Stream is not ready!");
  if (synchronized) {
    int waited = wait_for_sync(ofs_ctrl_in, 1, timeout);
    if (waited < 0) return waited;
  }
  if (!stream_good()) return record_error(-1, "I/O Stream reported no-good state while receiving!");
  std::vector<char> area(static_cast<size_t>(sz_input), 0);
  read_at(ofs_input, area.data(), area.size());
  const char lowered = 0;
  write_at(ofs_ctrl_in, &lowered, 1);
  size_t length = 0;
  while (length < area.size() && area[length] != 0) ++length;
  result->assign(area.data(), length);
  return static_cast<int>(length);
}

std::string FloppyIO::receive() {
  // One text shared by all FloppyIO objects: a failed receive returns the last one received.
  static std::string kept;
  std::string text;
  if (receive(&text) >= 0) kept = text;
  return kept;
}

int FloppyIO::wait_for_sync(int32_t offset, char expected, int32_t seconds) {
  // Whole seconds, as the time-out is given: an unanswered wait ends after
  // more than `seconds` and at most one second more.
  auto whole_now = [] { return static_cast<long long>(now_seconds()); };
  long long deadline = whole_now() + seconds;
  // A time-out of 0 waits without a deadline.
  while (seconds == 0 || whole_now() <= deadline) {
    if (!stream_good()) {
      return record_error(-1, "I/O Stream reported no-good state while waiting for sync!");
    }
    // pread goes to the file each time: the byte is read afresh.
    char byte = 0;
    read_at(offset, &byte, 1);
    // A failed read leaves byte at 0, which would pass for a lowered control byte without the
    // stream check.
    if (stream_good() && byte == expected) return 0;
    sleep_seconds(0.25);
  }
  return record_error(-2, "Timed-out while waiting for sync!");
}
