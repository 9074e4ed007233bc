// The client's requests and a hung hypervisor, carried out the same way
// wherever the driver is: a quit or a lost client powers the VM off and
// leaves the job for a later restart; an abort removes the VM and finishes
// with 194; a VBoxManage call that had to be ended at its deadline powers
// the VM off and leaves the job for a later retry. While the driver
// watches, a VBoxManage call that is running when a request arrives is
// ended at once, and the driver then takes the same path. Main thread only.
#ifndef QUARVEL_DRIVER_CLIENT_REQUESTS_H_
#define QUARVEL_DRIVER_CLIENT_REQUESTS_H_

#include "vmcontrol/vm_control.h"

// True when the client asked the job to quit or to abort, or is gone.
bool client_request_pending();

// From now on the controller's calls end early on a request.
void watch_client_requests(VM_CONTROL& control);
// Calls of an ending run to their end (within their deadlines): an ending
// that has begun is not cut short by a later request.
void stop_watching_client_requests(VM_CONTROL& control);

// Carries out a pending request (never returns then); returns at once
// when there is none.
void act_on_client_request(VM_CONTROL& control);
// After a call that had to be ended at its deadline: powers the VM off and
// exits for a later retry (never returns then); returns at once otherwise.
void act_on_hung_hypervisor(VM_CONTROL& control);

#endif  // QUARVEL_DRIVER_CLIENT_REQUESTS_H_
