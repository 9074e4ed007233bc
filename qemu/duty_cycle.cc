/*
 * Stops and continues one process by signals in periods of 100 ms: step toggles it at each edge,
 * and measure shrinks or regrows the running part from the CPU time used.
 */
#include "qemu/duty_cycle.h"

#include <signal.h>

#include <cmath>

bool DUTY_CYCLE::set_cap(int cap) {
  if (cap < 1 || cap > 99) cap = 100;
  bool changed = cap != cap_;
  cap_ = cap;
  return changed;
}

void DUTY_CYCLE::measure(double cpu_seconds, double now) {
  if (measured_at_ > 0 && now > measured_at_ && cap_ < 100) {
    double share = (cpu_seconds - cpu_seconds_) / (now - measured_at_);
    if (share > 0) {
      // The square root softens each correction: at a cap of 50 and a share of 1.0 the scale goes
      // from 1 to 0.71, a running part of about 35 ms.
      scale_ *= std::sqrt(cap_ / 100.0 / share);
      scale_ = scale_ < 0.1 ? 0.1 : scale_ > 1 ? 1 : scale_;
    }
  }
  cpu_seconds_ = cpu_seconds;
  measured_at_ = now;
}

void DUTY_CYCLE::release() {
  if (held_) kill(pid_, SIGCONT);
  held_ = false;
}

double DUTY_CYCLE::step(double now, bool keep_running) {
  if (cap_ >= 100 || keep_running) {
    release();
    next_edge_ = now + 0.1;
    return cap_ >= 100 ? -1 : 0.1;
  }
  if (now >= next_edge_) {
    held_ = !held_;
    kill(pid_, held_ ? SIGSTOP : SIGCONT);
    double running = cap_ * scale_;
    next_edge_ = now + (held_ ? 100 - running : running) / 1000.0;
  }
  return next_edge_ - now;
}
