// Starting QEMU as a child: in its runtime folder (its working directory,
// so that the command line's short socket names land there), with its
// sockets, files and folders (the share's too) the user's only, nothing on
// its standard input (no monitor on a terminal), its output in a file of
// that folder, and no descriptor of the parent's.
#ifndef QUARVEL_QEMU_QEMU_PROCESS_H_
#define QUARVEL_QEMU_QEMU_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

struct QEMU_PROCESS {
  std::string folder;               // the runtime folder
  std::string errors = "qemu.err";  // QEMU's standard output and error, in `folder`
  bool die_with_parent = true;      // SIGKILL when the starting thread's process ends
  bool own_group = true;            // a process group of its own, for kills by group
  std::vector<std::pair<std::string, std::string>> environment;  // added to the parent's
  // A network of its own (own_network): the child is made in new user,
  // network and mount namespaces (its user the namespace's root; when they
  // cannot be made, start_qemu_process returns -1 with the errno in
  // *namespace_error), binds
  // `resolv_conf` over /etc/resolv.conf when given, writes one byte to
  // `report_fd` (0, or the errno of the failed step) and waits for a byte
  // on `go_fd` before it runs QEMU: its owner links the namespace to the
  // world meanwhile. `parent_fds` are the owner's ends, closed in the child.
  bool own_network = false;
  std::string resolv_conf;
  int report_fd = -1;
  int go_fd = -1;
  int parent_fds[2] = {-1, -1};
  int* namespace_error = nullptr;
};

// Starts `argv` (argv[0] a path to QEMU, not looked up) as described by
// `how`. Returns the child's pid, known at once, or -1 when fork failed.
// A child that cannot set itself up (the folder or the errors file) or run
// QEMU ends at once with status 1 or 127, which the caller reaps as usual.
// Only async-signal-safe calls run between fork and exec, so any thread of
// a threaded program may call it.
pid_t start_qemu_process(const std::vector<std::string>& argv, const QEMU_PROCESS& how);

#endif  // QUARVEL_QEMU_QEMU_PROCESS_H_
