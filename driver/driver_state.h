// The job driver's own run state: command-line values, elapsed and CPU
// time, progress, byte totals and pass counters. Created at entry, used by
// the start-up sequence, the supervision loop and failure diagnosis on the
// main thread only.
#ifndef QUARVEL_DRIVER_DRIVER_STATE_H_
#define QUARVEL_DRIVER_DRIVER_STATE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "vmcontrol/hypervisor.h"

struct DRIVER_STATE {
  double trickle_interval = 0;  // elapsed seconds between periodic trickles; 0 = off
  double thread_count = 0;      // --nthreads; 0 = not given
  int32_t image_number = 0;     // --vmimage; 0 = not given
  bool register_only = false;   // --register_only, handed to the controller once made
  // --hypervisor, which overrides the job description's choice.
  bool hypervisor_given = false;
  HYPERVISOR_KIND hypervisor = HYPERVISOR_VIRTUALBOX;
  double checkpoint_offset = 0;  // random 0..599 s added to the first checkpoint threshold
  double elapsed_time = 0;       // unsuspended VM run time, across restarts
  double cpu_time = 0;           // CPU time of the job, across restarts
  double carried_cpu_time = 0;   // CPU time carried in from earlier runs
  double last_checkpoint_mark = 0;
  double last_checkpoint_attempt = 0;  // elapsed time of the last snapshot that saved nothing
  double fraction_done = 0;
  double bytes_sent = 0;
  double bytes_received = 0;
  double last_status_report = 0;
  double last_trickle = 0;
  double net_stats_countdown = 600;
  bool net_stats_changed = false;
  bool triggers_waiting = false;  // a trigger file waits for the client to take a trickle
  bool trickle_failing = false;   // the periodic trickle could not be written; retried
  int32_t pass_count = 0;
  int32_t vm_exit_code = 0;  // raw wait status of the VM process, when collected
  // Command-line requests that run no job, and options nobody knows (kept
  // to be reported in the job's log once it is open).
  bool show_help = false;
  bool show_version = false;
  bool check_job = false;                   // --check: lint a job description, run no job
  std::string check_file = "vbox_job.xml";  // the file --check reads
  std::vector<std::string> unknown_options;
  // One WARNING line for each option whose value was refused (the option
  // is then ignored), for the job's log.
  std::vector<std::string> option_warnings;
};

#endif  // QUARVEL_DRIVER_DRIVER_STATE_H_
