// Trickle messages and upload requests: small files in the slot directory,
// announced through the trickle channels by the timer thread.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/bounded_string.h"
#include "lib/errors.h"
#include "lib/file_util.h"
#include "runtime/runtime_state.h"

// Messages leave and arrive as files in the current directory, while flags in the shared runtime
// state carry the news between threads. The sending functions write the file first and set their
// pending flag afterwards, so the timer thread announces a file that is already there, and clears
// the flag once the channel takes the notice. In the other direction timer_main sets
// trickle_down_pending or runs scan_upload_statuses, and the job polls receive_trickle_down and
// upload_status for the outcome.
int send_trickle_up(const char* variety, const char* body) {
  RUNTIME_STATE& state = runtime_state();
  if (!state.trickle_up_allowed) return ERR_NO_OPTION;
  std::string text = std::string("<variety>") + variety + "</variety>\n" + body;
  // Written whole or not at all: the client never finds half a message.
  int result = write_file_atomically("trickle_up.xml", text);
  if (result != 0) return result == ERR_FOPEN_FAILED ? result : ERR_WRITE_FAILED;
  // An empty body is a message without content: it is not announced.
  if (body[0] == '\0') return ERR_WRITE_FAILED;
  state.trickle_up_pending = true;
  return 0;
}

// The same flag gates the whole notice block in timer_second, so an upload request made without it
// stays pending and goes out once it is set.
void allow_trickle_up() {
  runtime_state().trickle_up_allowed = 1;
}

bool trickle_up_in_flight() {
  RUNTIME_STATE& state = runtime_state();
  if (state.trickle_up_pending) return true;
  CLIENT_SHM* shm = client_shm();
  // timer_second fills the channel before it clears the flag. Testing the flag first and the
  // channel second therefore leaves no moment at which an untaken notice looks taken.
  return shm != nullptr && shm->trickle_up_out.full != 0;
}

bool receive_trickle_down(char* buffer, size_t size) {
  RUNTIME_STATE& state = runtime_state();
  if (!state.options.allow_trickle_down || !state.trickle_down_pending || size == 0) return false;
  DIR_SCANNER scanner = dir_scan_open(".");
  std::string name;
  while (dir_scan_next(scanner, name)) {
    if (name.find("trickle_down") == std::string::npos) continue;
    // Always terminated, even when the name is longer than the buffer.
    copy_bounded(buffer, name.c_str(), size);
    dir_scan_close(scanner);
    return true;
  }
  // Only a scan without a match clears the flag. After a hit it stays set, so the next call looks
  // again and finds the same file if the job has left it there.
  state.trickle_down_pending = false;
  dir_scan_close(scanner);
  return false;
}

int request_upload(const char* name) {
  if (name == nullptr) return ERR_UNEXPECTED_NULL_POINTER;
  std::string path = std::string("talve_ufr_") + name;
  int result = write_file_atomically(path.c_str(), "");
  if (result != 0) return result == ERR_FOPEN_FAILED ? result : ERR_WRITE_FAILED;
  runtime_state().upload_pending = true;
  return 0;
}

int upload_status(const char* name) {
  RUNTIME_STATE& state = runtime_state();
  std::lock_guard<std::mutex> hold(state.upload_mutex);
  for (const auto& entry : state.upload_statuses) {
    if (entry.first == name) return entry.second;
  }
  return ERR_NOT_FOUND;
}

void scan_upload_statuses() {
  RUNTIME_STATE& state = runtime_state();
  char prefix[256];
  DIR_SCANNER scanner = dir_scan_open(".");
  std::string name;
  while (dir_scan_next(scanner, name)) {
    if (name.compare(0, 10, "talve_ufs_") != 0) continue;
    // The prefix is ten characters long, so talve_ufs_out.zip is stored under out.zip, the name
    // upload_status is asked for.
    std::string logical = name.substr(10, 255);
    FILE* file = fopen_retry(name.c_str(), "r");
    if (file == nullptr) {
      fprintf(stderr, "%s handle_file_upload_status: can't open %s\n",
              msg_prefix(prefix, sizeof prefix), name.c_str());
      continue;
    }
    char line[256];
    bool have_line = fgets(line, sizeof line, file) != nullptr;
    fclose(file);
    const char* tag = have_line ? strstr(line, "<status>") : nullptr;
    long status = 0;
    if (tag != nullptr) {
      errno = 0;
      status = strtol(tag + strlen("<status>"), nullptr, 0);
    }
    if (tag == nullptr || errno == ERANGE || status < INT32_MIN || status > INT32_MAX) {
      fprintf(stderr, "%s handle_upload_file_status: can't parse %s\n",
              msg_prefix(prefix, sizeof prefix), name.c_str());
      continue;
    }
    // Locked for the append alone, so a job calling upload_status never waits for the file reading
    // above.
    std::lock_guard<std::mutex> hold(state.upload_mutex);
    state.upload_statuses.emplace_back(logical, static_cast<int32_t>(status));
  }
  dir_scan_close(scanner);
}
