// FloppyIO: short texts between the host and the guest through a floppy
// image file. The host writes a text into one fixed area and raises a
// control byte; the guest reads the area and lowers the byte; the other
// direction uses a second area and byte. Image layout (28,672 bytes):
// host output area 0..14,334, host input area 14,335..28,669, the host's
// output control byte at 28,670 and its input control byte at 28,671; the
// guest view swaps them. One thread uses one object. The image is a plain
// descriptor opened close-on-exec (no VBoxManage child inherits it), read
// and written in place with pread and pwrite, so each poll sees the file as
// the guest left it.
#ifndef QUARVEL_FLOPPYIO_FLOPPY_IO_H_
#define QUARVEL_FLOPPYIO_FLOPPY_IO_H_

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

constexpr int F_NOZERO = 1;      // do not zero the image after opening it
constexpr int F_NOCREATE = 2;    // open the existing file without truncating it
constexpr int F_HANDSHAKE = 4;   // wait for the peer on send and receive
constexpr int F_THROW = 8;       // throw every recorded error
constexpr int F_GUESTVIEW = 16;  // the guest's view: areas and bytes swapped

class FloppyIOException : public std::exception {
 public:
  FloppyIOException(int32_t error_code, const std::string& error_message);
  ~FloppyIOException() override = default;
  // message, ". Error code = ", code.
  const char* what() const noexcept override;

  int32_t code;
  std::string message;

 private:
  std::string text_;
};

class FloppyIO {
 public:
  // Opens or creates the image at `path`; test ready() afterwards (or catch,
  // with F_THROW).
  FloppyIO(const char* path, int flags);
  virtual ~FloppyIO();
  FloppyIO(const FloppyIO&) = delete;
  FloppyIO& operator=(const FloppyIO&) = delete;

  // Places the text (cut to 14,334 bytes) in the output area and raises
  // the output control byte. Returns the bytes placed or a negative code.
  int send(const std::string& text);
  // Takes the text of the input area and lowers the input control byte.
  // Returns its length or a negative code; *result is set only on success.
  int receive(std::string* result);
  // The received text, kept in one string shared by all objects; the error,
  // if any, stays in error_code and error_str.
  std::string receive();
  // Zeroes the whole image.
  void reset();
  bool ready();
  void clear_error();

  int32_t ofs_input = 0;
  int32_t sz_input = 0;
  int32_t ofs_output = 0;
  int32_t sz_output = 0;
  int32_t ofs_ctrl_in = 0;
  int32_t ofs_ctrl_out = 0;
  bool synchronized = false;
  int32_t timeout = 5;
  int32_t error_code = 0;
  std::string error_str;
  bool use_exceptions = false;
  int fd = -1;             // the open image, owned; -1 when it could not be opened
  bool io_failed = false;  // a read or write failed: the channel is no longer good
  int32_t image_size = 0;

 private:
  int record_error(int32_t code, const char* message);
  int wait_for_sync(int32_t offset, char expected, int32_t seconds);
  bool stream_good() const;
  // Whole-block I/O at an offset; a failure or a short transfer sets
  // io_failed.
  void write_at(int32_t offset, const char* data, size_t size);
  void read_at(int32_t offset, char* data, size_t size);
};

#endif  // QUARVEL_FLOPPYIO_FLOPPY_IO_H_
