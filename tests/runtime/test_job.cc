// A small job program that links the runtime, for tests driven by the
// client stand-in. It starts with the default option set, reports progress
// for a number of seconds of elapsed time, checkpoints when asked, and then
// finishes; options make it leave with a temporary exit first or send a
// trickle-up message, or run as the child of the forking supervisor (the
// worker then writes "WORKER SUPERVISOR" process ids to forking_pids).
//   test_job [--seconds N] [--status S] [--temporary-exit DELAY] [--trickle]
//            [--display] [--forking]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/file_util.h"
#include "runtime/talve.h"

int main(int argc, char** argv) {
  double seconds = 3;
  int status = 0;
  int temporary_delay = -1;
  bool trickle = false;
  bool display = false;
  bool forking = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) seconds = atof(argv[++i]);
    if (arg == "--status" && i + 1 < argc) status = atoi(argv[++i]);
    if (arg == "--temporary-exit" && i + 1 < argc) temporary_delay = atoi(argv[++i]);
    if (arg == "--trickle") trickle = true;
    if (arg == "--display") display = true;
    if (arg == "--forking") forking = true;
  }
  if ((forking ? talve_init_forking() : talve_init_default()) != 0) return 99;
  if (forking) {
    // Only the worker returns here: name both processes for the tests that
    // signal one of them.
    std::string pids = std::to_string(getpid()) + " " + std::to_string(getppid()) + "\n";
    if (write_file_atomically("forking_pids", pids) != 0) return 98;
  }
  if (temporary_delay >= 0 && !path_exists("ran_once")) {
    if (FILE* marker = fopen("ran_once", "w")) fclose(marker);
    talve_temporary_exit(temporary_delay, "test reason", true);
  }
  if (trickle) send_trickle_up("test", "<hello>1</hello>\n");
  if (display) set_web_graphics_url("http://localhost:8080/");
  int checkpoints = 0;
  while (elapsed_time() < seconds) {
    set_fraction_done(elapsed_time() / seconds);
    if (checkpoint_due()) {
      ++checkpoints;
      checkpoint_done();
    }
    usleep(20000);
  }
  fprintf(stderr, "test_job: %d checkpoints\n", checkpoints);
  talve_finish(status);
}
