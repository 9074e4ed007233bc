/*
 * Thin wrappers over socket and close; *fd is written only on success, so a failure leaves the
 * caller's value untouched.
 */
#include "lib/socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "lib/errors.h"

int open_tcp_socket(int* fd, int address_family) {
  int sock = socket(address_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    perror("socket");
    return ERR_SOCKET_FAILED;
  }
  *fd = sock;
  return 0;
}

int close_socket(int fd) {
  return close(fd);
}
