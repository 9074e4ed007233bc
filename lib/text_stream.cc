/*
 * Gives printing and character reading one interface over a FILE or memory, with the FILE taking
 * precedence when set. In memory, printing appends to buf while reading moves cursor.
 */
#include "lib/text_stream.h"

#include <cstdarg>
#include <cstring>

int stream_printf(TEXT_STREAM* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result;
  if (stream->file != nullptr) {
    result = vfprintf(stream->file, format, args);
  } else if (stream->buf != nullptr && stream->capacity > 0) {
    size_t capacity = static_cast<size_t>(stream->capacity);
    size_t used = strnlen(stream->buf, capacity);
    if (used >= capacity) {
      // Not terminated within capacity: leave it alone, report the length.
      char probe[1];
      result = vsnprintf(probe, 0, format, args);
    } else {
      // With "abc" in a capacity of 16, writing starts at offset 3 with 13 bytes left, terminator
      // included. Longer text is cut, but the full length is returned.
      result = vsnprintf(stream->buf + used, capacity - used, format, args);
    }
  } else {
    result = -1;
  }
  va_end(args);
  return result;
}

int stream_getc(TEXT_STREAM* stream) {
  if (stream->file != nullptr) return fgetc(stream->file);
  if (stream->cursor == nullptr) return -1;
  int c = static_cast<signed char>(*stream->cursor);
  // The cursor stays put at the end, so repeated reads keep returning -1.
  if (c == 0 || c == -1) return -1;
  ++stream->cursor;
  return c;
}

void stream_ungetc(TEXT_STREAM* stream, int c) {
  if (c == -1) return;
  if (stream->file != nullptr) {
    ungetc(c, stream->file);
  } else if (stream->cursor != nullptr) {
    --stream->cursor;
  }
}
