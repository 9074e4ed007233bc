#include "driver/command_line.h"

#include <cstdlib>
#include <cstring>

void parse_command_line(int argc, const char* const* argv, DRIVER_STATE& state,
                        VM_CONTROL& control) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--trickle") == 0 && i + 1 < argc) {
      state.trickle_interval = atof(argv[++i]);
    }
    if (strcmp(argv[i], "--nthreads") == 0 && i + 1 < argc) {
      state.thread_count = atof(argv[++i]);
    }
    if (strcmp(argv[i], "--vmimage") == 0 && i + 1 < argc) {
      state.image_number = atoi(argv[++i]);
    }
    if (strcmp(argv[i], "--register_only") == 0) control.register_only = true;
  }
}

RUNTIME_OPTIONS wrapper_runtime_options(const DRIVER_STATE& state) {
  RUNTIME_OPTIONS options;
  options.owns_slot = 1;
  options.watch_client = 1;
  options.accept_control = 1;
  options.allow_trickle_up = state.trickle_interval > 0 ? 1 : 0;
  return options;
}

double random_unit() {
  return rand() / 2147483647.0;
}
