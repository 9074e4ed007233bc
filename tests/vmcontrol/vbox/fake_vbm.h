// A fixture that puts the VBoxManage test double first on PATH inside a
// fresh slot directory, with helpers to script its outputs and read the
// arguments it received.
#ifndef QUARVEL_TESTS_VMCONTROL_VBOX_FAKE_VBM_H_
#define QUARVEL_TESTS_VMCONTROL_VBOX_FAKE_VBM_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "vmcontrol/vbox/vbox_control.h"

class FakeVbmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(fake_dir().c_str(), 0700);
    mkdir(bin_dir().c_str(), 0700);
    ASSERT_EQ(symlink(FAKE_VBOXMANAGE, (bin_dir() + "/VBoxManage").c_str()), 0);
    const char* path = getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    setenv("PATH", (bin_dir() + ":" + saved_path_).c_str(), 1);
    setenv("FAKE_VBM_DIR", fake_dir().c_str(), 1);
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  std::string fake_dir() const { return slot_.file(".fake"); }
  std::string bin_dir() const { return slot_.file(".bin"); }

  // Output of run `n` (from 1), or of every run without its own.
  void set_output(int n, const std::string& text) {
    write_file(fake_dir() + "/out." + std::to_string(n), text);
  }
  void set_output(const std::string& text) { write_file(fake_dir() + "/out", text); }
  // Shell text that run `n` (or every run) carries out after its output;
  // $d is the fake's folder.
  void set_script(int n, const std::string& text) {
    write_file(fake_dir() + "/script." + std::to_string(n), text);
  }
  void set_script(const std::string& text) { write_file(fake_dir() + "/script", text); }
  void set_error_output(int n, const std::string& text) {
    write_file(fake_dir() + "/err." + std::to_string(n), text);
  }
  // Exit status of run `n`, or of every run without its own.
  void set_exit(int n, int status) {
    write_file(fake_dir() + "/exit." + std::to_string(n), std::to_string(status));
  }
  void set_exit(int status) { write_file(fake_dir() + "/exit", std::to_string(status)); }
  int runs() const { return atoi(read_file(fake_dir() + "/count").c_str()); }
  // The arguments VBoxManage received on run `n`.
  std::vector<std::string> argv(int n) const {
    std::string raw = read_file(fake_dir() + "/argv." + std::to_string(n));
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
      args.push_back(raw.substr(start, end - start));
    }
    return args;
  }

  TEMP_DIR slot_;
  VBOX_CONTROL control_;
  std::string saved_path_;
};

// VBoxManage's report of a failure with the given code, as the real tool
// prints it.
inline std::string vbox_error(const char* name, const char* hex) {
  return std::string("VBoxManage: error: The operation failed\nVBoxManage: error: Details: code ") +
         name + " (" + hex +
         "), component SessionMachine, interface IMachine\n"
         "VBoxManage: error: Context: \"LockMachine\" at line 1 of file VBoxManage.cpp\n";
}

#endif  // QUARVEL_TESTS_VMCONTROL_VBOX_FAKE_VBM_H_
