// The small files the driver keeps in the slot directory: its state file
// (elapsed time, CPU time, ports across restarts), the two descriptor files
// that tell other programs how to reach the VM, the guest's progress file,
// trigger files the guest drops into "shared", and the initialisation data
// handed to the guest over the floppy channel.
#ifndef QUARVEL_DRIVER_SIDE_FILES_H_
#define QUARVEL_DRIVER_SIDE_FILES_H_

#include <string>

#include "driver/guest_files.h"
#include "runtime/init_data.h"
#include "vmcontrol/vm_control.h"

// Writes "vbox_checkpoint.txt" ("%f %f %d %d\n": elapsed, CPU, host port,
// remote desktop port) through a temporary file renamed into place, so the
// last state survives a crash or a full disk. 0 or the code of
// write_file_atomically; a failure is reported once (note_slot_write) and
// the last state written stays in effect.
int save_state_file(double elapsed_time, double cpu_time, const VM_CONTROL& control);
// Reads it back; without a file of all four fields (times finite and not
// negative) the times are 0 and the ports keep the values they had (from
// the job description).
void load_state_file(double& elapsed_time, double& cpu_time, VM_CONTROL& control);

// "vbox_guest_log.txt": the mark of the guest log lines already echoed to
// stderr.txt ("ID HH:MM:SS.FFFFFF COUNT\n": the VM log's identity, the
// newest time stamp echoed, the lines of that time stamp echoed), replaced
// whole, so that a restart echoes each line once. 0 or the code of
// write_file_atomically, a failure reported once. The driver sets it as the
// controller's guest_log_echoed.
int save_guest_log_mark(const VM_CONTROL& control);
// Reads it back into the controller; a missing or damaged file leaves the
// mark empty (the next pass echoes the guest lines of the log's tail).
void load_guest_log_mark(VM_CONTROL& control);

// "vbox_remote_desktop.xml" and the address localhost:<port> for the
// client, when a remote desktop port is in use.
void publish_remote_desktop(const JOB_INIT_DATA& init_data, VM_CONTROL& control);
// "vbox_port_forward.xml" and the URL http://localhost:<port>/ for the
// client, when a forwarding rule is in use.
void publish_port_forward(const JOB_INIT_DATA& init_data, VM_CONTROL& control);
// init_data.xml, or the key=value lines, over the floppy channel.
void send_init_data_to_guest(const JOB_INIT_DATA& init_data, VM_CONTROL& control);

// Reports the result of writing the slot file `name`: its first failure is
// logged once with `consequence` ("WARNING: can't write ..."), later
// failures are not, and a success after failures is noted.
void note_slot_write(const char* name, int result, const char* consequence);

// True when a name from the job description stays inside the slot: not
// absolute and without a ".." component. The job description's reader
// refuses the others.
bool name_stays_in_slot(const std::string& name);

#endif  // QUARVEL_DRIVER_SIDE_FILES_H_
