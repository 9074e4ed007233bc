// The QMP commands the owner of a QEMU started by qemu_command_line sends,
// as JSON lines for QMP_CLIENT::execute, named once for every user: the
// device names in them (the NIC's netdev "net0", QEMU's "floppy0" for
// drive A) are those of that command line.
#ifndef QUARVEL_QEMU_QMP_COMMANDS_H_
#define QUARVEL_QEMU_QMP_COMMANDS_H_

#include <string>

#include "qemu/qmp_client.h"

constexpr const char* kQmpStop = "{\"execute\": \"stop\"}";  // the guest's CPUs and clock
constexpr const char* kQmpCont = "{\"execute\": \"cont\"}";
constexpr const char* kQmpQuit = "{\"execute\": \"quit\"}";  // QEMU exits at once (status 0)
constexpr const char* kQmpQueryStatus = "{\"execute\": \"query-status\"}";

// The NIC's link up or down, as the guest's driver sees its carrier.
std::string qmp_set_link(bool up);
// Drive A's image again, read-only (QEMU saves no snapshot with a writable
// raw floppy) or writable.
std::string qmp_change_floppy(const std::string& image, bool read_only);

// The run state QEMU reports ("running", "paused", "prelaunch",
// "guest-panicked", "shutdown", ...), or "" when it did not answer within
// `timeout` seconds or answered an error.
std::string qmp_status(QMP_CLIENT& client, double timeout);

#endif  // QUARVEL_QEMU_QMP_COMMANDS_H_
