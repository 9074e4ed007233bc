// The supervision benchmark's floor: a program that does only the work a
// supervisor of one VM cannot avoid, so that the wrapper's own cost can be
// given as a ratio to it. Once a second it asks VirtualBox for the VM's
// state through the shell and reads the last 8 KiB of the VM's log; every
// tenth second it scans /proc for the VM process tree's CPU time; a thread
// wakes ten times a second and a 10 Hz SIGALRM samples the process's
// resource usage, as the client runtime's timer and alarm do.
//
// Usage: supervision-floor VM_NAME VBOX_LOG VM_PID
// Runs until SIGTERM or SIGINT.
#include <sys/resource.h>
#include <sys/time.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "lib/clock.h"
#include "lib/file_util.h"
#include "lib/proc_info.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t alarm_count = 0;

void on_stop(int) { stop_requested = 1; }

void on_alarm(int) {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  alarm_count = alarm_count + 1;
}

// One state query through the shell, its output read whole.
void query_state(const std::string& vm) {
  std::string command = "VBoxManage -q showvminfo \"" + vm + "\" --machinereadable 2>&1";
  FILE* pipe = popen(command.c_str(), "re");
  if (pipe == nullptr) return;
  char buffer[4096];
  std::string output;
  size_t count;
  while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
  pclose(pipe);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: supervision-floor VM_NAME VBOX_LOG VM_PID\n");
    return 2;
  }
  std::string vm = argv[1];
  std::string log = argv[2];
  int vm_pid = atoi(argv[3]);
  signal(SIGTERM, on_stop);
  signal(SIGINT, on_stop);

  // The ticker keeps SIGALRM away, so the alarm lands on the main thread.
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
  std::atomic<bool> running{true};
  std::atomic<long> ticks{0};
  std::thread ticker([&] {
    while (running) {
      sleep_seconds(0.1);
      ++ticks;
    }
  });
  pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
  struct sigaction action = {};
  action.sa_handler = on_alarm;
  action.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &action, nullptr);
  itimerval tenth = {{0, 100000}, {0, 100000}};
  setitimer(ITIMER_REAL, &tenth, nullptr);

  double cpu = 0;
  for (long pass = 1; !stop_requested; ++pass) {
    double start = now_seconds();
    query_state(vm);
    std::string tail;
    read_file_text(log.c_str(), tail, 8192, true);
    if (pass % 10 == 0) cpu = tree_cpu_seconds(vm_pid);
    double spent = now_seconds() - start;
    if (spent >= 0 && spent < 1 && !stop_requested) sleep_seconds(1 - spent);
  }
  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  running = false;
  ticker.join();
  fprintf(stderr, "supervision-floor: %ld ticks, %d alarms, VM CPU %.1f s\n", ticks.load(),
          static_cast<int>(alarm_count), cpu);
  return 0;
}
