// A guest's way out to the world without the host's loopback: QEMU runs
// in network namespaces of its own (qemu_process.h, own_network), whose
// only link is slirp4netns with --disable-host-loopback. slirp4netns, in
// the host's namespace, NATs what leaves the namespace's tap0 as this
// user's own connections, and listens on the host's 127.0.0.1 for the
// forwards its API socket is given, connecting them to the namespace's
// address, where QEMU's own listeners (its hostfwd, its VNC server) are.
//
// The namespace's network (kNamespaceCidr): tap0 is kNamespaceAddress, its
// gateway the host (.2, refused for the host's loopback), its DNS .3
// (the host's resolvers).
#ifndef QUARVEL_QEMU_SLIRP_NET_H_
#define QUARVEL_QEMU_SLIRP_NET_H_

#include <sys/types.h>

#include <string>

constexpr const char* kNamespaceCidr = "10.0.5.0/24";
constexpr const char* kNamespaceAddress = "10.0.5.100";
constexpr const char* kNamespaceDns = "10.0.5.3";
constexpr const char* kNamespaceDevice = "tap0";
// Names in QEMU's runtime folder.
constexpr const char* kSlirpSocket = "slirp.sock";  // slirp4netns's API
constexpr const char* kSlirpErrors = "slirp.err";   // its output
constexpr const char* kResolvConf = "resolv.conf";  // the namespace's /etc/resolv.conf

// A running slirp4netns: its pid, the pipe end whose closing ends it
// (--exit-fd) and the one it reports readiness on (--ready-fd).
struct SLIRP_NET {
  pid_t pid = 0;
  int exit_fd = -1;
  int ready_fd = -1;
};

// Starts `program` (a path) for the namespaces of the process `target`,
// in `folder` (its API socket and errors file there), in a process group
// of its own, killed by the kernel should its caller's thread end. 0, or
// ERR_FORK_FAILED / ERR_PIPE_FAILED.
int start_slirp(const std::string& program, pid_t target, const std::string& folder,
                SLIRP_NET& net);

// Waits up to `timeout` seconds for slirp4netns to have configured tap0.
// 0 when it has; ERR_TIMEOUT, or ERR_NOT_FOUND when it ended first.
int wait_slirp_ready(SLIRP_NET& net, double timeout);

// Ends slirp4netns (its exit pipe closed, then SIGKILL after `grace`
// seconds) and reaps it. Safe on a record never started or already ended.
void stop_slirp(SLIRP_NET& net, double grace);

// The API request that forwards the host's 127.0.0.1:`host_port` (TCP) to
// the namespace's kNamespaceAddress:`namespace_port`.
std::string hostfwd_request(int host_port, int namespace_port);

// Sends one API request to the slirp4netns serving `folder`/kSlirpSocket
// and reads its reply, within `timeout` seconds. 0 when it answered with
// "return"; ERR_BIND_FAILED, with its words in `error`, when it refused
// (a taken port); ERR_CONNECT on no connection; ERR_TIMEOUT.
int slirp_request(const std::string& folder, const std::string& request, std::string& error,
                  double timeout);

// The tc arguments (after "tc") that cap what leaves tap0 at `kilobytes`
// per second, or remove the cap for 0.
std::string tap_rate_arguments(int kilobytes);

// What the host lacks for a network of QEMU's own, as the reason of a
// temporary exit: "" when slirp4netns is found on PATH (`slirp_path` set) and
// /dev/net/tun (`tun_device`) can be opened for reading and writing.
std::string missing_network_piece(const std::string& tun_device, std::string& slirp_path);

// The reason when the namespaces could not be made (`code`, an errno).
std::string namespace_failure_reason(int code);

#endif  // QUARVEL_QEMU_SLIRP_NET_H_
