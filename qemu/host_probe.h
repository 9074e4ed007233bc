// What this host and its QEMU allow, asked once before a start: whether
// QEMU has its seccomp sandbox, and which mapped model a share's folder can
// hold.
#ifndef QUARVEL_QEMU_HOST_PROBE_H_
#define QUARVEL_QEMU_HOST_PROBE_H_

#include <string>

#include "qemu/qemu_command.h"

// True when `qemu` (a path or a name on PATH) starts with kSandboxOption
// and quits on request: QEMU built with seccomp. False when it refuses the
// option, cannot run, or does not quit within 20 s. Takes about 40 ms.
bool qemu_accepts_sandbox(const std::string& qemu);

// The model a share of `folder` is exported with: MAPPED_XATTR when the
// folder's file system keeps user extended attributes (most do; tmpfs only
// from Linux 6.6 on), else MAPPED_FILE, which keeps the guest's metadata in
// hidden ".virtfs_metadata" folders inside the share instead. Both keep the
// host free of guest-made links, devices and set-id files. The probe sets
// and removes one attribute on the folder itself and leaves nothing behind.
SHARE_MODEL share_model_for(const std::string& folder);

#endif  // QUARVEL_QEMU_HOST_PROBE_H_
