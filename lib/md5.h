// MD5 message digest (RFC 1321), used to derive short unique names such as
// the VM name from the job's result name. Not for security.
#ifndef QUARVEL_LIB_MD5_H_
#define QUARVEL_LIB_MD5_H_

#include <cstddef>
#include <string>

// The 32 lowercase hexadecimal digits of the digest of `length` bytes at
// `data`. Cannot fail.
std::string md5_hex(const void* data, size_t length);

#endif  // QUARVEL_LIB_MD5_H_
