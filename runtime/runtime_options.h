// The options a job passes to the client runtime at start-up: ten 32-bit
// integers, each used as a boolean (non-zero = on).
#ifndef QUARVEL_RUNTIME_RUNTIME_OPTIONS_H_
#define QUARVEL_RUNTIME_RUNTIME_OPTIONS_H_

#include <cstdint>

struct RUNTIME_OPTIONS {
  int32_t reserved = 0;             // every caller sets 0
  int32_t owns_slot = 0;            // take the slot lock, write the finish file
  int32_t watch_client = 0;         // heartbeat and client-liveness checks
  int32_t allow_trickle_up = 0;     // trickle-up messages may be sent
  int32_t allow_trickle_down = 0;   // the trickle-down channel is polled
  int32_t accept_control = 0;       // the control channel is polled
  int32_t report_status = 0;        // the timer thread sends status itself
  int32_t act_directly = 0;         // the runtime carries out control itself
  int32_t fork_worker = 0;          // fork: parent supervises, child computes
  int32_t control_descendants = 0;  // signal descendants with the job
};

#endif  // QUARVEL_RUNTIME_RUNTIME_OPTIONS_H_
