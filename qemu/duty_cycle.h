// A CPU cap by duty cycle, for hosts where QEMU's CPU cannot be capped by
// the kernel (no writable cgroup): QEMU runs at most `cap` ms of each
// 100 ms and is stopped (SIGSTOP) for the rest. QEMU's I/O threads run
// beside the guest's CPU in the running part, so the running part shrinks
// (down to a tenth) while QEMU uses more than the cap. Not thread-safe;
// one owner drives it from its loop.
#ifndef QUARVEL_QEMU_DUTY_CYCLE_H_
#define QUARVEL_QEMU_DUTY_CYCLE_H_

#include <sys/types.h>

class DUTY_CYCLE {
 public:
  // `pid` is the QEMU process, which the owner keeps alive (its child) for
  // as long as the cycle acts on it.
  explicit DUTY_CYCLE(pid_t pid) : pid_(pid) {}
  // The cap in percent of one core's time; a value outside 1..99 is no cap.
  // True when the cap changed.
  bool set_cap(int cap);
  int cap() const { return cap_; }
  // The process tree's CPU seconds, measured by the owner at `now`
  // (monotonic seconds), at most about once a second: adjusts the running
  // part to what QEMU actually used.
  void measure(double cpu_seconds, double now);
  // At the edges of the period stops or continues QEMU. With
  // `keep_running` (a command talks to QEMU, the guest panicked) QEMU is
  // continued and stays so. Returns the seconds until the next edge, or
  // -1 when no cap holds.
  double step(double now, bool keep_running);
  // Continues QEMU if the cycle holds it stopped (before talking to or
  // ending it); the cycle goes on at the next step.
  void release();
  bool holding() const { return held_; }

 private:
  pid_t pid_;
  int cap_ = 100;
  bool held_ = false;
  double next_edge_ = 0;
  double scale_ = 1;  // the running part of a period, as a share of the cap
  double cpu_seconds_ = 0, measured_at_ = 0;
};

#endif  // QUARVEL_QEMU_DUTY_CYCLE_H_
