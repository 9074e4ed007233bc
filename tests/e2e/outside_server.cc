// The network rows' "outside": a server run inside a network namespace of
// the test's (by `ip netns exec`), on ADDRESS: a page on PORT ("outside"),
// and on PORT+1 a sink that counts what it is sent. After each read it
// writes "BYTES SECONDS" (the bytes so far, the seconds from the first to
// the last) to FOLDER/sink, for a test that may run as another account.
// It ends when FOLDER/stop appears, after 900 s, or with its parent.
//
//   outside_server ADDRESS PORT FOLDER
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int listener(const char* address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || inet_pton(AF_INET, address, &at.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 4) != 0) {
    perror("outside_server: listen");
    exit(1);
  }
  return fd;
}

// The count, by a rename: a reader never sees half a line.
void write_count(const std::string& folder, long bytes, double seconds) {
  std::string temporary = folder + "/sink.tmp";
  FILE* file = fopen(temporary.c_str(), "we");
  if (file == nullptr) return;
  fprintf(file, "%ld %.3f\n", bytes, seconds);
  fchmod(fileno(file), 0644);
  if (fclose(file) == 0) rename(temporary.c_str(), (folder + "/sink").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: outside_server ADDRESS PORT FOLDER\n");
    return 2;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGPIPE, SIG_IGN);
  int port = atoi(argv[2]);
  std::string folder = argv[3];
  int page = listener(argv[1], port);
  int sink = listener(argv[1], port + 1);
  fprintf(stdout, "outside_server: serving on %s:%d\n", argv[1], port);
  fflush(stdout);
  int counting = -1;
  long received = 0;
  double first = 0, last = 0;
  double end = now() + 900;
  while (now() < end && access((folder + "/stop").c_str(), F_OK) != 0) {
    pollfd fds[3] = {{page, POLLIN, 0}, {sink, POLLIN, 0}, {counting, POLLIN, 0}};
    if (poll(fds, counting >= 0 ? 3 : 2, 200) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int client = accept4(page, nullptr, nullptr, SOCK_CLOEXEC);
      char request[1024];
      if (client >= 0 && read(client, request, sizeof request) > 0) {
        const char reply[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\noutside\n";
        (void)!write(client, reply, sizeof reply - 1);
      }
      if (client >= 0) close(client);
    }
    if ((fds[1].revents & POLLIN) && counting < 0) {
      counting = accept4(sink, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (counting >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
      char chunk[65536];
      ssize_t got = read(counting, chunk, sizeof chunk);
      if (got <= 0) {
        close(counting);
        counting = -1;
        continue;
      }
      double at = now();
      if (received == 0) first = at;
      last = at;
      received += got;
      write_count(folder, received, last - first);
    }
  }
  return 0;
}
