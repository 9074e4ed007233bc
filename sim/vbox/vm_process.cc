/*
 * Plays the part of a running VM by stepping through the script in its disk image and keeping its
 * visible state in small runtime files. run_vm_process hands a VM with a real guest to
 * run_real_guest; otherwise it installs the signal handlers and runs a VM_RUN. Script time passes
 * in slices of about 0.1 s, and between slices the code polls the power-off flag and saves its
 * position, so that a later start can resume inside a step. Script steps and power-off requests
 * finish through one exit path that logs, writes the final state and removes the pid file.
 */
#include "sim/vbox/vm_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/clock.h"
#include "sim/vbox/real_guest.h"
#include "sim/vbox/vbox_store.h"

namespace {

volatile sig_atomic_t power_off_requested = 0;

// Only sets the flag, because logging and file writes are not async-signal-safe; check_power_off
// does the actual ending from normal code.
void on_terminate(int) {
  power_off_requested = 1;
}

double cpu_now() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A backslash before a character other than n or t yields that character, so a doubled backslash
// gives one; a lone backslash at the end of the text is kept.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char next = text[++i];
      out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

class VM_RUN {
 public:
  VM_RUN(const std::string& settings_path, const std::string& start)
      : started_(monotonic_seconds()) {
    load(settings_path);
    // Fields missing from `start` keep their defaults: "3 1.5" resumes at step index 3 with 1.5 s
    // of it done and leaves the restore time at 0.2 s.
    sscanf(start.c_str(), "%zu %lf %lf %lf", &step_, &done_, &restore_seconds_,
           &process_id_seconds_);
  }

  [[noreturn]] void run();

 private:
  void load(const std::string& path);
  void log(const std::string& text);
  void set_state(const char* state) { write_text_file(vm_.runtime_file("state"), state); }
  // Writes the same first two fields, in the same order, that the constructor parses from `start`.
  void save_position() {
    write_text_file(vm_.runtime_file("position"),
                    std::to_string(step_) + " " + std::to_string(done_) + "\n");
  }
  bool cable_connected();
  int cpu_cap();
  [[noreturn]] void end(const char* state, const char* message);
  void check_power_off();
  void burn(double seconds);
  void wait(double seconds);
  std::string shared_path(const std::string& name);
  void run_step(const GUEST_STEP& step);
  void count_traffic(double bytes);

  SIM_VM vm_;
  std::vector<GUEST_STEP> steps_;
  bool script_ = false;
  // Index into steps_ of the current step; equals steps_.size() once a script has run out.
  size_t step_ = 0;
  // Seconds of the current step already served: CPU time for cpu, unpaused wall time for sleep.
  double done_ = 0;
  double restore_seconds_ = 0.2;   // how long a restore shows "restoring"
  double process_id_seconds_ = 0;  // how long before the log names the process
  double started_;
};

void VM_RUN::load(const std::string& path) {
  load_vm_settings(path, vm_);
  std::string disk = vm_.get("attach.Hard Disk Controller.0.0");
  script_ = read_guest_script(disk, steps_);
}

void VM_RUN::log(const std::string& text) {
  append_vm_log_line(vm_, monotonic_seconds() - started_, text);
}

// The runtime link file wins over the settings. Without it the settings are read again from disk,
// since vm_ holds only what was loaded at the start.
bool VM_RUN::cable_connected() {
  std::string link;
  if (read_text_file(vm_.runtime_file("link"), link)) return link.compare(0, 2, "on") == 0;
  SIM_VM now;
  return load_vm_settings(vm_.settings_path, now) && now.get("cableconnected1") == "on";
}

// A missing file, text that is no number (atoi gives 0) or a value outside 1 to 100 all mean no
// cap.
int VM_RUN::cpu_cap() {
  std::string cap;
  if (!read_text_file(vm_.runtime_file("cap"), cap)) return 100;
  int value = atoi(cap.c_str());
  return value < 1 || value > 100 ? 100 : value;
}

// The final state is written before the pid file goes, so whoever sees the pid file vanish can
// already read how the VM ended. _exit skips destructors and atexit handlers.
void VM_RUN::end(const char* state, const char* message) {
  log(message);
  set_state(state);
  unlink(vm_.runtime_file("pid").c_str());
  _exit(0);
}

void VM_RUN::check_power_off() {
  if (power_off_requested)
    end("poweroff", "Changing the VM state from 'RUNNING' to 'POWERING_OFF'");
}

// `seconds` is the step's total, not what is left: with done_ restored as 1.5, "cpu 4" burns 2.5 s
// more. The cap is read again for each slice, so a change applies within the step.
void VM_RUN::burn(double seconds) {
  // In slices of 0.1 s of wall time, busy for the capped share of each.
  while (done_ < seconds) {
    check_power_off();
    double share = cpu_cap() / 100.0;
    double slice_start = monotonic_seconds();
    double cpu_start = cpu_now();
    volatile unsigned long sink = 0;
    // At a cap of 50 this spins for 0.05 s of CPU time, and the sleep below fills the rest of the
    // 0.1 s. The second condition cuts the last slice short when the step's total is reached.
    while (cpu_now() - cpu_start < 0.1 * share && done_ + (cpu_now() - cpu_start) < seconds) {
      for (int i = 0; i < 20000; ++i) sink = sink + static_cast<unsigned long>(i);
    }
    done_ += cpu_now() - cpu_start;
    double rest = 0.1 - (monotonic_seconds() - slice_start);
    if (rest > 0 && share < 1) usleep(static_cast<useconds_t>(rest * 1e6));
    save_position();
  }
}

void VM_RUN::wait(double seconds) {
  while (done_ < seconds) {
    check_power_off();
    double slice = seconds - done_ < 0.1 ? seconds - done_ : 0.1;
    double before = monotonic_seconds();
    usleep(static_cast<useconds_t>(slice * 1e6));
    // Time spent stopped (paused) does not count as running time.
    double passed = monotonic_seconds() - before;
    // A 0.1 s slice that took 30 s because the process was stopped adds only 0.1; small oversleeps
    // up to twice the slice count in full.
    done_ += passed > slice * 2 ? slice : passed;
    save_position();
  }
}

std::string VM_RUN::shared_path(const std::string& name) {
  return vm_.get("sharedfolder.shared", vm_.folder()) + "/" + name;
}

// Traffic with the cable off is dropped, not deferred. A missing counter file counts as zero, and
// both directions grow by the same amount.
void VM_RUN::count_traffic(double bytes) {
  if (!cable_connected()) return;
  std::string text;
  double received = 0, sent = 0;
  if (read_text_file(vm_.runtime_file("net"), text))
    sscanf(text.c_str(), "%lf %lf", &received, &sent);
  received += bytes;
  sent += bytes;
  write_text_file(vm_.runtime_file("net"), std::to_string(received) + " " + std::to_string(sent));
}

// Splits the argument into its first word and the rest, dropping just one space between them, so
// further leading spaces stay part of the text. A verb that matches no branch does nothing.
void VM_RUN::run_step(const GUEST_STEP& step) {
  const std::string& verb = step.verb;
  std::istringstream words(step.argument);
  std::string first;
  words >> first;
  std::string rest;
  std::getline(words, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  if (verb == "cpu") {
    burn(atof(step.argument.c_str()));
  } else if (verb == "sleep") {
    wait(atof(step.argument.c_str()));
  } else if (verb == "write" || verb == "append") {
    FILE* file = fopen(shared_path(first).c_str(), verb == "write" ? "w" : "a");
    if (file != nullptr) {
      fputs(unescape(rest).c_str(), file);
      fclose(file);
    }
  } else if (verb == "symlink") {
    // symlink fails if the name exists, so an earlier file or link is removed first.
    unlink(shared_path(first).c_str());
    if (symlink(rest.c_str(), shared_path(first).c_str()) != 0) log("symlink failed");
  } else if (verb == "log") {
    log("Guest Log: " + step.argument);
  } else if (verb == "read-floppy") {
    // As a guest does: wait for the host's control byte, read the area,
    // lower the byte.
    std::string image = vm_.get("attach.Floppy Controller.0.0");
    std::string content;
    // 600 polls of 0.1 s make the minute; after that the step goes on with whatever was last read.
    for (int polls = 0; polls < 600; ++polls) {
      if (read_text_file(image, content) && content.size() >= 28672 && content[28670] == 1) break;
      check_power_off();
      usleep(100000);
    }
    // The text ends at the first NUL or after 14335 bytes, whichever comes first; with no NUL,
    // find returns npos and the minimum picks 14335.
    std::string text = content.substr(0, std::min<size_t>(content.find('\0'), 14335));
    write_text_file(shared_path(first), text);
    if (content.size() >= 28672) {
      // "r+" changes the one byte in place without truncating the image. It happens after the text
      // is written out, so a host that sees the byte drop can expect the output file to be there.
      FILE* file = fopen(image.c_str(), "r+");
      if (file != nullptr) {
        fseek(file, 28670, SEEK_SET);
        fputc(0, file);
        fclose(file);
      }
    }
  } else if (verb == "net") {
    count_traffic(atof(step.argument.c_str()));
  } else if (verb == "oom") {
    log("Guest Log: EXIT_OUT_OF_MEMORY");
    log("EXIT_OUT_OF_MEMORY: the guest ran out of memory");
  } else if (verb == "host-error" || verb == "start-error") {
    log("Hypervisor failure: " + first + " (" + first + ")");
    end("aborted", "Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'");
  } else if (verb == "poweroff") {
    end("poweroff", "Guest requested power off; changing the VM state to 'POWERING_OFF'");
  } else if (verb == "crash") {
    end("aborted", "Guest crashed; the VM state is 'ABORTED'");
  } else if (verb == "saved") {
    end("saved", "Changing the VM state from 'RUNNING' to 'SAVED' (saved from the window)");
  } else if (verb == "abort-saved") {
    end("aborted-saved", "The VM aborted while a saved state existed");
  } else if (verb == "guru") {
    end("gurumeditation", "!!! VCPU0: Guru Meditation -2403 (VERR_TRPM_DONT_PANIC)");
  } else if (verb == "idle") {
    // Leaves only through check_power_off inside wait, which also keeps saving the position.
    for (;;) wait(1e12);
  }
}

void VM_RUN::run() {
  log("VirtualBox VM (quarvel stand-in) starting");
  for (double until = monotonic_seconds() + process_id_seconds_; monotonic_seconds() < until;) {
    check_power_off();
    usleep(20000);
  }
  log("Process ID: " + std::to_string(getpid()));
  log(std::string("Guest script: ") + (script_ ? "yes" : "no, idle guest"));
  // A start at "0 0" is a fresh boot and skips the restoring phase.
  if (step_ > 0 || done_ > 0) {
    set_state("restoring");
    log("Restoring the saved state");
    for (double until = monotonic_seconds() + restore_seconds_; monotonic_seconds() < until;) {
      check_power_off();
      usleep(20000);
    }
  }
  set_state("running");
  log("Changing the VM state from 'STARTING' to 'RUNNING'");
  for (; script_ && step_ < steps_.size(); ++step_) {
    save_position();
    check_power_off();
    run_step(steps_[step_]);
    // Reset after a step, not before it, so that the first step run after a restore keeps its
    // partial time.
    done_ = 0;
  }
  // Now points past the last step: a VM resumed from here shows the restore, skips the script and
  // idles.
  save_position();
  for (;;) {
    check_power_off();
    usleep(100000);
  }
}

}  // namespace

// On false `steps` is left untouched. Only the first 15 characters of the first line are compared,
// so a trailing carriage return does no harm.
bool read_guest_script(const std::string& image_path, std::vector<GUEST_STEP>& steps) {
  std::ifstream in(image_path);
  std::string line;
  if (!in || !std::getline(in, line) || line.compare(0, 15, "#!quarvel-guest") != 0) return false;
  steps.clear();
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    size_t blank = line.find(' ');
    GUEST_STEP step;
    // Only a space ends the verb: "write a.txt hi" gives verb "write" and argument "a.txt hi",
    // while a line without a space is all verb with an empty argument.
    step.verb = line.substr(0, blank);
    step.argument = blank == std::string::npos ? "" : line.substr(blank + 1);
    steps.push_back(step);
  }
  return true;
}

void run_vm_process(const std::string& settings_path, const std::string& start) {
  SIM_VM settings;
  if (load_vm_settings(settings_path, settings) && has_real_guest(settings)) {
    run_real_guest(settings, start);
  }
  close(kStartReportFd);  // a guest script starts at once
  // Installed before VM_RUN loads the settings and script, so a SIGTERM during loading is
  // remembered and ends the VM at the first check in run.
  signal(SIGTERM, on_terminate);
  signal(SIGINT, on_terminate);
  VM_RUN vm(settings_path, start);
  vm.run();
}
