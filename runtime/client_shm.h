// The segment the job and the client share: eight one-message mailboxes of
// 1,024 bytes, each carrying one text at a time in one direction. The sender
// writes the text and then sets the full flag; the receiver copies the text
// and then clears it, so no lock is needed between the two processes.
#ifndef QUARVEL_RUNTIME_CLIENT_SHM_H_
#define QUARVEL_RUNTIME_CLIENT_SHM_H_

#include <cstddef>

struct SHM_CHANNEL {
  volatile char full;  // 0 empty, 1 holds an unread message
  char text[1023];     // NUL-terminated, at most 1022 characters
};

struct CLIENT_SHM {
  SHM_CHANNEL control_in;  // client to job: suspend, resume, quit, abort, ...
  SHM_CHANNEL reserved_1;
  SHM_CHANNEL reserved_2;
  SHM_CHANNEL graphics_out;     // job to client: display addresses
  SHM_CHANNEL heartbeat_in;     // client to job: heartbeat, working-set sizes
  SHM_CHANNEL status_out;       // job to client: CPU time, progress, ...
  SHM_CHANNEL trickle_up_out;   // job to client: trickle and upload notices
  SHM_CHANNEL trickle_down_in;  // client to job: trickle-down and upload status
};

static_assert(sizeof(SHM_CHANNEL) == 1024, "one channel is 1,024 bytes");
static_assert(sizeof(CLIENT_SHM) == 8192, "the segment is 8,192 bytes");
static_assert(offsetof(CLIENT_SHM, heartbeat_in) == 4096, "channel offsets are fixed");

// Places the text (cut to 1022 characters) when the channel is empty.
bool channel_send(SHM_CHANNEL& channel, const char* text);
// Places the text whatever the channel held.
void channel_force_send(SHM_CHANNEL& channel, const char* text);
// Takes the waiting message into `out` (at least 1023 bytes); false, with
// `out` untouched, when the channel is empty.
bool channel_receive(SHM_CHANNEL& channel, char* out);
// Whether a message waits in the channel. Async-signal-safe.
bool channel_has_message(const SHM_CHANNEL& channel);
// All 8,192 bytes to 0.
void client_shm_reset(CLIENT_SHM& shm);

#endif  // QUARVEL_RUNTIME_CLIENT_SHM_H_
