// Result codes shared by every subsystem: 0 is success, negative codes name
// a failed system call or operation, a few positive codes are HTTP statuses.
// The whole table lives in one X-macro list so that names, numbers and texts
// cannot drift apart.
#ifndef QUARVEL_LIB_ERRORS_H_
#define QUARVEL_LIB_ERRORS_H_

#include <cstdint>

// X(name, code, text)
#define QUARVEL_ERROR_TABLE(X)                                                           \
  X(ERR_SUCCESS, 0, "Success")                                                           \
  X(ERR_HTTP_404, 404, "HTTP file not found")                                            \
  X(ERR_HTTP_407, 407, "HTTP proxy authentication failure")                              \
  X(ERR_HTTP_416, 416, "HTTP range request error")                                       \
  X(ERR_HTTP_500, 500, "HTTP internal server error")                                     \
  X(ERR_HTTP_501, 501, "HTTP not implemented")                                           \
  X(ERR_HTTP_502, 502, "HTTP bad gateway")                                               \
  X(ERR_HTTP_503, 503, "HTTP service unavailable")                                       \
  X(ERR_HTTP_504, 504, "HTTP gateway timeout")                                           \
  X(ERR_SELECT_FAILED, -100, "select() failed")                                          \
  X(ERR_MALLOC_FAILED, -101, "malloc() failed")                                          \
  X(ERR_READ_FAILED, -102, "read() failed")                                              \
  X(ERR_WRITE_FAILED, -103, "write() failed")                                            \
  X(ERR_FREAD_FAILED, -104, "fread() failed")                                            \
  X(ERR_FWRITE_FAILED, -105, "fwrite() failed")                                          \
  X(ERR_IO, -106, "system I/O error")                                                    \
  X(ERR_CONNECT_FAILED, -107, "connect() failed")                                        \
  X(ERR_FOPEN_FAILED, -108, "fopen() failed")                                            \
  X(ERR_RENAME_FAILED, -109, "rename() failed")                                          \
  X(ERR_UNLINK_FAILED, -110, "unlink() failed")                                          \
  X(ERR_OPENDIR_FAILED, -111, "opendir() failed")                                        \
  X(ERR_XML_PARSE, -112, "unexpected XML tag or syntax")                                 \
  X(ERR_CANT_RESOLVE_HOSTNAME, -113, "can't resolve hostname")                           \
  X(ERR_FILE_DOWNLOAD_TIMED_OUT, -114, "file download timed out")                        \
  X(ERR_FILE_UPLOAD_TIMED_OUT, -115, "file upload timed out")                            \
  X(ERR_UNEXPECTED_NULL_POINTER, -116, "unexpected null pointer")                        \
  X(ERR_UNEXPECTED_NEGATIVE_VALUE, -117, "unexpected negative value")                    \
  X(ERR_BUFFER_OVERFLOW, -118, "buffer overflow")                                        \
  X(ERR_MD5_FAILED, -119, "md5 checksum failed for file")                                \
  X(ERR_RSA_FAILED, -120, "RSA key check failed for file")                               \
  X(ERR_OPEN_FAILED, -121, "open() failed")                                              \
  X(ERR_DUP_FAILED, -122, "dup() failed")                                                \
  X(ERR_NO_SIGNATURE, -123, "no signature")                                              \
  X(ERR_THREAD_FAILURE, -124, "thread failure")                                          \
  X(ERR_CAUGHT_SIGNAL, -125, "caught signal")                                            \
  X(ERR_BAD_FILE_FORMAT, -126, "bad file format")                                        \
  X(ERR_TRANSIENT_UPLOAD_ERROR, -127, "transient upload error")                          \
  X(ERR_PERMANENT_UPLOAD_ERROR, -128, "permanent upload error")                          \
  X(ERR_PREFS_FORBID_WORK, -129, "user preferences say can't start work")                \
  X(ERR_ALREADY_ATTACHED_TO_PROJECT, -130, "already attached to project")                \
  X(ERR_FILE_SIZE_TOO_BIG, -131, "file size too big")                                    \
  X(ERR_GETRUSAGE_FAILED, -132, "getrusage() failed")                                    \
  X(ERR_BENCHMARK_FAILED, -133, "benchmark failed")                                      \
  X(ERR_HEX_FORMAT_KEY_DATA_BAD, -134, "hex format key data bad")                        \
  X(ERR_DB_NOT_FOUND, -136, "no database rows found in lookup/enumerate")                \
  X(ERR_DATABASE_LOOKUP_NOT_UNIQUE, -137, "database lookup not unique")                  \
  X(ERR_CANT_CONNECT_TO_DATABASE, -138, "can't connect to database")                     \
  X(ERR_FGETS_FAILED, -139, "gets()/fgets() failedj")                                    \
  X(ERR_SCANF_FAILED, -140, "scanf()/fscanf() failed")                                   \
  X(ERR_READDIR_FAILED, -143, "readdir() failed")                                        \
  X(ERR_SHMGET_FAILED, -144, "shmget() failed")                                          \
  X(ERR_SHMCTL_FAILED, -145, "shmctl() failed")                                          \
  X(ERR_SHMAT_FAILED, -146, "shmat() failed")                                            \
  X(ERR_FORK_FAILED, -147, "fork() failed")                                              \
  X(ERR_EXEC_FAILED, -148, "exec() failed")                                              \
  X(ERR_PROCESS_DIDNT_EXIT, -149, "process didn't exit")                                 \
  X(ERR_SYSTEM_CALL_NOT_IMPLEMENTED, -150, "system call not implemented")                \
  X(ERR_GETHOSTNAME_FAILED, -151, "gethostname() failed")                                \
  X(ERR_NETOPEN_FAILED, -152, "netopen() failed")                                        \
  X(ERR_SOCKET_FAILED, -153, "socket() failed")                                          \
  X(ERR_FCNTL_FAILED, -154, "fcntl() failed")                                            \
  X(ERR_AUTHENTICATION_ERROR, -155, "authentication error")                              \
  X(ERR_SCHED_SHMEM, -156, "scheduler shared memory contents bad")                       \
  X(ERR_ASYNC_SELECT_FAILED, -157, "async select() failed")                              \
  X(ERR_BAD_RESULT_STATE, -158, "bad result state")                                      \
  X(ERR_CANT_INIT_DATABASE, -159, "can't init database")                                 \
  X(ERR_REDUNDANT_STATE, -160, "state files have redundant entries")                     \
  X(ERR_NOT_FOUND, -161, "not found")                                                    \
  X(ERR_NO_EXIT_STATUS, -162, "no exit status in scheduler request")                     \
  X(ERR_FILE_MISSING, -163, "file missing")                                              \
  X(ERR_SEMGET_FAILED, -165, "semget() failed")                                          \
  X(ERR_SEMCTL_FAILED, -166, "semctl() failed")                                          \
  X(ERR_SEMOP_FAILED, -167, "semop() failed")                                            \
  X(ERR_FTOK_FAILED, -168, "ftok() failed")                                              \
  X(ERR_SOCKS_UNKNOWN_ERROR, -169, "SOCKS: unknown error")                               \
  X(ERR_SOCKS_REQUEST_FAILED, -170, "SOCKS: request failed")                             \
  X(ERR_SOCKS_BAD_USER_PASSWORD, -171, "SOCKS: bad user password")                       \
  X(ERR_SOCKS_UNKNOWN_SERVER_VERSION, -172, "SOCKS: unknown server version")             \
  X(ERR_SOCKS_UNSUPPORTED, -173, "SOCKS: unsupported")                                   \
  X(ERR_SOCKS_CANT_REACH_HOST, -174, "SOCKS: can't reach host")                          \
  X(ERR_SOCKS_CONNECTION_REFUSED, -175, "SOCKS: connection refused")                     \
  X(ERR_TIMER_INIT, -176, "timer init")                                                  \
  X(ERR_INVALID_PARAMETER, -178, "invalid parameter")                                    \
  X(ERR_SIGNAL_OP, -179, "signal op")                                                    \
  X(ERR_BIND_FAILED, -180, "bind() failed")                                              \
  X(ERR_LISTEN_FAILED, -181, "listen() failed")                                          \
  X(ERR_TIMEOUT, -182, "timeout")                                                        \
  X(ERR_PROJECT_DOWN, -183, "project down")                                              \
  X(ERR_TRANSIENT_HTTP_ERROR, -184, "transient HTTP error")                              \
  X(ERR_RESULT_START_FAILED, -185, "result start failed")                                \
  X(ERR_RESULT_DOWNLOAD_FAILED, -186, "result download failed")                          \
  X(ERR_RESULT_UPLOAD_FAILED, -187, "result upload failed")                              \
  X(ERR_INVALID_URL, -189, "invalid URL")                                                \
  X(ERR_BAD_MAJOR_VERSION, -190, "bad major version")                                    \
  X(ERR_NO_OPTION, -191, "no option")                                                    \
  X(ERR_MKDIR_FAILED, -192, "mkdir() failed")                                            \
  X(ERR_INVALID_EVENT, -193, "invalid event")                                            \
  X(ERR_ALREADY_RUNNING, -194, "already running")                                        \
  X(ERR_NO_APP_VERSION, -195, "no app version")                                          \
  X(ERR_ALREADY_DONE, -196, "user already did result for this workunit")                 \
  X(ERR_RESULT_ABORTED_VIA_GUI, -197, "result aborted via GUI")                          \
  X(ERR_INSUFFICIENT_RESOURCES, -198, "insufficient resources")                          \
  X(ERR_RETRY, -199, "retry")                                                            \
  X(ERR_WRONG_SIZE, -200, "wrong size")                                                  \
  X(ERR_USER_PERMISSION, -201, "user permission")                                        \
  X(ERR_SHMEM_NAME, -202, "can't get shared mem segment name")                           \
  X(ERR_NO_NETWORK_CONNECTION, -203, "no available network connection")                  \
  X(ERR_OPERATION_IN_PROGRESS, -204, "operation in progress")                            \
  X(ERR_BAD_EMAIL_ADDRESS, -205, "bad email address")                                    \
  X(ERR_BAD_PASSWORD, -206, "bad password")                                              \
  X(ERR_ACCOUNT_CREATION_DISABLED, -208, "account creation disabled")                    \
  X(ERR_COULDNT_START_MASTER_PAGE_DOWNLOAD, -209, "Couldn't start master page download") \
  X(ERR_COULDNT_DOWNLOAD_MASTER_PAGE, -210, "Couldn't download master page")             \
  X(ERR_COULDNT_PARSE_MASTER_PAGE, -211, "Couldn't parse master page")                   \
  X(ERR_INVALID_ACCOUNT_KEY, -212, "Invalid account key")                                \
  X(ERR_COULDNT_WRITE_ACCOUNT_FILE, -213, "Couldn't write account file")                 \
  X(ERR_FFLUSH_FAILED, -216, "fflush() failed")                                          \
  X(ERR_FSYNC_FAILED, -217, "fsync() failed")                                            \
  X(ERR_TRUNCATE_FAILED, -218, "truncate() failed")                                      \
  X(ERR_GETGRNAM_FAILED, -222, "getgrnam() failed")                                      \
  X(ERR_CHOWN_FAILED, -223, "chown() failed")                                            \
  X(ERR_PERMANENT_HTTP_ERROR, -224, "permanent HTTP error")                              \
  X(ERR_BAD_FILENAME, -225, "file name is empty or has '..'")                            \
  X(ERR_TOO_MANY_EXITS, -226, "application exited too many times")                       \
  X(ERR_RMDIR_FAILED, -227, "rmdir() failed")                                            \
  X(ERR_SYMLINK_FAILED, -229, "symlink() failed")                                        \
  X(ERR_DB_CONN_LOST, -230, "DB connection lost during enumeration")                     \
  X(ERR_ENCRYPTION_ERROR, -231, "encryption error")                                      \
  X(ERR_ABORTED_ON_EXIT, -232, "job was aborted on client exit")                         \
  X(ERR_PROC_PARSE, -235, "a /proc entry was not parsed correctly")                      \
  X(ERR_GETCWD_FAILED, -236, "getcwd() failed")                                          \
  X(ERR_VBM_TIMEOUT, -240, "VBoxManage did not finish in time")                          \
  X(ERR_VBM_STOPPED, -241, "VBoxManage was stopped for a client request")                \
  X(ERR_VM_OF_OTHER_SLOT, -242, "the VM of this name belongs to another slot")           \
  X(ERR_EXTERNAL_COMMAND_FAILED, -243, "external command failed")                        \
  X(ERR_VM_STOPPED_STARTING, -244, "the VM stopped while starting")                      \
  X(ERR_NOT_SUPPORTED, -245, "the hypervisor does not support this operation")

// Unnamed and unscoped, so each ERR_ name is a plain constant that converts implicitly to an
// integer: functions returning int can return ERR_NOT_FOUND directly, and callers compare the
// result with 0. The fixed int32_t type matches the parameter of error_text and makes a code
// outside that range a compile error. A repeated name also fails to compile, but two names with
// the same number do not, so a new entry needs a number checked by hand. The codes have gaps (-134
// is followed by -136) and mix signs, so a code cannot serve as an index into the table.
enum : int32_t {
// Takes the name and code of an entry and drops its text, so X(ERR_IO, -106, "system I/O error")
// becomes ERR_IO = (-106), in the enum. The comma belongs to the macro because the entries follow
// each other without a separator; the one left after the last entry is legal in an enumerator
// list. The parentheses keep a code written as a longer expression in one piece. All three
// parameters must stay even though text is unused here, since each table entry passes three
// arguments.
#define QUARVEL_ERROR_ENUM(name, code, text) name = (code),
  // The table is expanded at this point, with the macro above standing in for X, so the helper
  // must be defined before this line and can be undefined right after it. The table macro itself
  // stays defined, which lets other code that includes this header expand the same entries with a
  // different X, for example one that keeps the text. Each entry but the last needs its trailing
  // backslash: without it the macro ends early and the remaining entries become stray text. The
  // preprocessor joins the expansion into one line, so a compile error in an entry may be reported
  // here.
  QUARVEL_ERROR_TABLE(QUARVEL_ERROR_ENUM)
#undef QUARVEL_ERROR_ENUM
};

// Text of a code for log lines. Codes outside the table are formatted as
// "Error %d" into one process-wide buffer that the next such call
// overwrites; callers use it from the main thread only. Never fails.
const char* error_text(int32_t code);

// Number of entries in the table (for tests that walk it).
int error_table_size();

#endif  // QUARVEL_LIB_ERRORS_H_
