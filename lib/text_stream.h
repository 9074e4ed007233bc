// A text stream that is either an open stdio file or a character buffer in
// memory; the XML writers print into it and the XML scanner reads from it.
#ifndef QUARVEL_LIB_TEXT_STREAM_H_
#define QUARVEL_LIB_TEXT_STREAM_H_

#include <cstdint>
#include <cstdio>

struct TEXT_STREAM {
  void* mem_target = nullptr;    // reserved for a growable target; always null
  char* buf = nullptr;           // memory target, always NUL-terminated; not owned
  int32_t capacity = 0;          // size of buf including the terminating NUL
  const char* cursor = nullptr;  // read position when reading from memory; not owned
  FILE* file = nullptr;          // file target; the creator opens and closes it
};

// Prints to the file when one is attached, else appends to `buf`, cut so
// that the whole text with its NUL fits into `capacity`. Returns what the
// underlying vfprintf/vsnprintf returns (characters written or needed,
// negative on an output error).
int stream_printf(TEXT_STREAM* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The XML scanner's character source. Reads one byte: from the file
// (fgetc: 0..255, -1 at the end), or from memory at `cursor` as a signed
// char, where a NUL byte ends the text and so does 0xFF, which reads as -1:
// both give -1 without moving the cursor, so reading never passes them.
int stream_getc(TEXT_STREAM* stream);
// Puts back the last byte read (a byte that ended the input is not put
// back, as it was never taken).
void stream_ungetc(TEXT_STREAM* stream, int c);

#endif  // QUARVEL_LIB_TEXT_STREAM_H_
