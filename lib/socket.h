// TCP sockets with which the VM controller probes for free loopback ports.
#ifndef QUARVEL_LIB_SOCKET_H_
#define QUARVEL_LIB_SOCKET_H_

// Creates a stream socket of `address_family` (AF_INET, AF_INET6) with the
// default protocol, marked close-on-exec so that VBoxManage and other
// children never inherit it. Stores it in *fd and returns 0; on failure
// prints the system's description with perror("socket") and returns -153.
// The caller owns the descriptor and closes it with close_socket.
int open_tcp_socket(int* fd, int address_family);

// Closes the descriptor; returns what close() returns.
int close_socket(int fd);

#endif  // QUARVEL_LIB_SOCKET_H_
