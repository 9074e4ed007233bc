// A small VNC (RFB 3.8) client for the real-guest rows: what a volunteer's
// viewer gets from the remote desktop's port on 127.0.0.1 without a
// password: the guest's screen as pixels, and keys typed on its keyboard.
// Every read and write has a 20 s limit.
#ifndef QUARVEL_TESTS_E2E_VNC_CLIENT_H_
#define QUARVEL_TESTS_E2E_VNC_CLIENT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

class VNC_CLIENT {
 public:
  VNC_CLIENT() = default;
  ~VNC_CLIENT() {
    if (fd_ >= 0) close(fd_);
  }
  VNC_CLIENT(const VNC_CLIENT&) = delete;
  VNC_CLIENT& operator=(const VNC_CLIENT&) = delete;

  // Connects and logs in without authentication (the only way the client's
  // viewer can, told only the port). "" or what went wrong.
  std::string open(int port) {
    fd_ = connect_to_loopback(port);
    if (fd_ < 0) return "cannot connect to port " + std::to_string(port);
    std::string version;
    if (!take(12, version) || version.compare(0, 4, "RFB ") != 0) return "no RFB greeting";
    if (!put(std::string("RFB 003.008\n"))) return "cannot answer the greeting";
    std::string count, types, result;
    if (!take(1, count) || count[0] == 0) return "no security type offered";
    if (!take(static_cast<unsigned char>(count[0]), types)) return "no security types";
    if (types.find('\1') == std::string::npos) return "a password is asked for";
    if (!put(std::string(1, '\1')) || !take(4, result) || number(result, 0, 4) != 0) {
      return "login refused";
    }
    std::string init, name;
    // ClientInit (shared), then the server's size, pixel format and name.
    if (!put(std::string(1, '\1')) || !take(24, init)) return "no server init";
    width_ = static_cast<int>(number(init, 0, 2));
    height_ = static_cast<int>(number(init, 2, 2));
    if (!take(static_cast<size_t>(number(init, 20, 4)), name)) return "no desktop name";
    // 32-bit true colour, little endian, red at bit 16; raw pixels only.
    const char max = static_cast<char>(255);
    std::string format = {0, 0, 0, 0, 32, 24, 0, 1, 0, max, 0, max, 0, max, 16, 8, 0, 0, 0, 0};
    std::string encodings = {2, 0, 0, 1, 0, 0, 0, 0};
    if (!put(format) || !put(encodings)) return "cannot set the pixel format";
    return "";
  }

  int width() const { return width_; }
  int height() const { return height_; }

  // The whole screen, one 0xRRGGBB value a pixel, row by row. False when
  // the server sent no complete update.
  bool screen(std::vector<uint32_t>& pixels) {
    pixels.assign(static_cast<size_t>(width_) * static_cast<size_t>(height_), 0);
    std::string request = {3, 0, 0, 0, 0, 0};
    request += static_cast<char>(width_ >> 8);
    request += static_cast<char>(width_ & 0xff);
    request += static_cast<char>(height_ >> 8);
    request += static_cast<char>(height_ & 0xff);
    if (!put(request)) return false;
    for (;;) {
      std::string type;
      if (!take(1, type)) return false;
      if (type[0] == 2) continue;  // a bell
      std::string head;
      if (type[0] == 3) {  // cut text
        std::string text;
        if (!take(7, head) || !take(static_cast<size_t>(number(head, 3, 4)), text)) return false;
        continue;
      }
      if (type[0] != 0 || !take(3, head)) return false;
      for (uint64_t r = number(head, 1, 2); r > 0; --r) {
        std::string rect, data;
        if (!take(12, rect) || number(rect, 8, 4) != 0) return false;  // raw only
        size_t x = number(rect, 0, 2), y = number(rect, 2, 2);
        size_t w = number(rect, 4, 2), h = number(rect, 6, 2);
        if (!take(w * h * 4, data)) return false;
        for (size_t row = 0; row < h; ++row) {
          for (size_t column = 0; column < w; ++column) {
            const unsigned char* p =
                reinterpret_cast<const unsigned char*>(data.data()) + (row * w + column) * 4;
            if (y + row < static_cast<size_t>(height_) &&
                x + column < static_cast<size_t>(width_)) {
              pixels[(y + row) * static_cast<size_t>(width_) + x + column] =
                  static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
            }
          }
        }
      }
      return true;
    }
  }

  // Types `text` on the guest's keyboard (letters, digits and '\n').
  bool type(const std::string& text) {
    for (char c : text) {
      uint32_t key = c == '\n' ? 0xff0d : static_cast<unsigned char>(c);
      for (int down : {1, 0}) {
        std::string event = {4, static_cast<char>(down), 0, 0};
        for (int shift = 24; shift >= 0; shift -= 8) event += static_cast<char>(key >> shift);
        if (!put(event)) return false;
      }
    }
    return true;
  }

 private:
  bool put(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads `count` bytes into `out` (a count of 0 reads nothing).
  bool take(size_t count, std::string& out) {
    out.assign(count, '\0');
    size_t done = 0;
    while (done < count) {
      ssize_t n = read(fd_, &out[done], count - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // The big-endian number of `size` bytes at `at`.
  static uint64_t number(const std::string& bytes, size_t at, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i)
      value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  }

  int fd_ = -1;
  int width_ = 0;
  int height_ = 0;
};

#endif  // QUARVEL_TESTS_E2E_VNC_CLIENT_H_
