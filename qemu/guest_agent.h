// The host's side of the guest agent's line protocol: the agent listens on
// the guest's second serial port (a unix socket on the host) and answers
// one line per command:
//   ping     -> pong
//   release  -> released       (the guest let go of its 9p share)
//   mount    -> mounted        (the guest mounted it again)
//   any      -> failed REASON  (it could not)
// Lines left over from an earlier command that timed out are passed over,
// and so is a line longer than any answer (4 KiB), which is not kept.
#ifndef QUARVEL_QEMU_GUEST_AGENT_H_
#define QUARVEL_QEMU_GUEST_AGENT_H_

#include <string>

// Sends `command` to the agent's socket `socket_name` in `folder` and waits
// up to `timeout` seconds for its answer line. 0 with the answer ("pong",
// "released", "mounted" or "failed ...": printable ASCII, at most 200
// bytes, any other byte '?'), -1 when the socket cannot be
// reached or no answer came in time, or at once once more than 4 KiB came
// that is no answer (noise: `answer` then says so), -2 when `stop` (when not null, asked
// about every 0.1 s while no answer has come, whatever else the guest
// writes) said to stop waiting. Any
// thread; one caller at a time per socket (QEMU serves one connection on
// it).
int ask_guest_agent(const std::string& folder, const char* socket_name, const std::string& command,
                    std::string& answer, double timeout, bool (*stop)() = nullptr);

#endif  // QUARVEL_QEMU_GUEST_AGENT_H_
