// The client runtime's interface for job programs: start-up, the status the
// client's requests turn into, progress reports, checkpoint timing and
// critical sections, network wishes, display addresses, trickle messages,
// upload requests, and the three ways a job ends. Any job program can link
// the runtime and use this header; the wrapper is one such program.
//
// Threads: every call here is made from the job's worker thread (the one
// that called talve_runtime_init), except that RUNTIME_STATUS may be read
// from anywhere. The runtime adds a timer thread and a 0.1 s SIGALRM on the
// worker; a job must not block SIGALRM on its worker. SIGTERM, SIGINT and
// SIGHUP (unless ignored at start-up) count as the client's quit.
#ifndef QUARVEL_RUNTIME_TALVE_H_
#define QUARVEL_RUNTIME_TALVE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/init_data.h"
#include "runtime/runtime_options.h"

// What the client asked for, as flags the job reads. Written by the timer
// thread, read by the job without a lock.
struct RUNTIME_STATUS {
  std::atomic<int32_t> client_lost{0};
  std::atomic<int32_t> suspended{0};
  std::atomic<int32_t> quit_requested{0};
  std::atomic<int32_t> reread_app_info{0};
  std::atomic<int32_t> abort_requested{0};
  std::atomic<double> wss{0};
  std::atomic<double> max_wss{0};
  std::atomic<int32_t> suspend_network{0};

  RUNTIME_STATUS() = default;
  RUNTIME_STATUS(const RUNTIME_STATUS& other) { *this = other; }
  RUNTIME_STATUS& operator=(const RUNTIME_STATUS& other);
};

// Start-up. talve_runtime_init takes the caller's option set; the other two
// use the default sets (the forking one runs the job in a child process
// supervised by the parent). 0 or an error code; the job then runs, with a
// client or standalone. In the forking mode SIGTERM, SIGINT or SIGHUP to
// either process is a quit for both, the worker dies with its supervisor,
// and the worker's exit code is the job's status (ended by any other
// signal, the job fails with the wait's status word).
int talve_runtime_init(const RUNTIME_OPTIONS& options);
int talve_init_default();
int talve_init_forking();

// (Re)loads init_data.xml. 0, -108 without the file, or the parse error.
int load_init_data();
// A copy of the initialisation data. Returns 0.
int get_init_data(JOB_INIT_DATA& out);
bool is_standalone();
// A copy of the status. Returns 0.
int get_status(RUNTIME_STATUS& out);
// The live status, for reading its fields on every pass.
RUNTIME_STATUS& runtime_status();

// Ends the job: status 0 is success (then the file talve_finish_called
// tells the client so; a line says when it cannot be written). Never
// returns.
[[noreturn]] void talve_finish(int status);
// talve_finish whose last log line, printed after the grace period, is
// `reason` (one line, without time stamp or line end), so that the log the
// client returns ends with the cause in words. Null: as talve_finish.
[[noreturn]] void talve_finish_reason(int status, const char* reason);
// Leaves the job for the client to restart after `delay` seconds, with an
// optional reason (a notice when `is_notice`). Returns -108 only when the
// file talve_temporary_exit cannot be written whole (it is then not left
// half-written); otherwise the process ends with status 0.
int talve_temporary_exit(int delay, const char* reason, bool is_notice);

// "hh:mm:ss (pid):" into `buffer`, for runtime log lines. Returns `buffer`.
char* msg_prefix(char* buffer, size_t size);

// Progress and CPU time for the client. -103 when the previous report was
// not yet taken; 0 otherwise (also standalone, where nothing is sent).
int report_progress(double cpu_time, double checkpoint_cpu_time, double fraction_done);
int report_progress_full(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                         int other_pid, double bytes_sent, double bytes_received);
int set_fraction_done(double fraction);
double get_fraction_done();
// Unsuspended run time counted by the timer, seconds.
double elapsed_time();
int get_wu_cpu_time(double& cpu_time);
void set_network_bytes(double bytes_sent, double bytes_received);
void request_network();
int network_poll();
void network_done();
// Called once a second on the timer thread; it must not block.
void register_timer_callback(void (*callback)());

// Checkpoints: checkpoint_due is true when the client's period has passed,
// and then enters a critical section that checkpoint_done leaves.
int set_min_checkpoint_period(int seconds);
bool checkpoint_due();
int checkpoint_done();
// checkpoint_done for a job that carries out quit and abort itself (the
// runtime does not act directly): when one is pending, or arrives while
// this runs, the critical section is left without ending the process and
// 1 is returned, so that the job ends through its own path; otherwise the
// same as checkpoint_done, 0. With act_directly on it is checkpoint_done.
int checkpoint_done_deferring_exit();
// leave_critical for such a job: the depth goes down one level, but the
// process is never ended; 1 when a quit or abort is pending, else 0. With
// act_directly on it is leave_critical (and returns 0 if that returns).
int leave_critical_deferring_exit();
void enter_critical();
void leave_critical();

// Display addresses for the client (at most 255 characters each).
void set_web_graphics_url(const char* url);
void set_remote_desktop_addr(const char* address);

// Trickle messages and upload requests. send_trickle_up writes the message
// whole into trickle_up.xml (replacing one still there) and has it
// announced: 0, -191 when trickle-up is not allowed, -108 when the file
// cannot be created, -103 when it cannot be written (or the body is empty).
int send_trickle_up(const char* variety, const char* body);
// Allows trickle-up messages after start-up, for a job that learns only
// later that it sends them.
void allow_trickle_up();
// True while the last trickle-up message has not been taken by the client:
// its notice is still to be sent, or still unread in the channel. A job
// that sends several messages waits for this to clear before each.
bool trickle_up_in_flight();
bool receive_trickle_down(char* buffer, size_t size);
int request_upload(const char* name);
int upload_status(const char* name);

#endif  // QUARVEL_RUNTIME_TALVE_H_
