/*
 * Turns error codes into text by scanning a table built from the QUARVEL_ERROR_TABLE macro.
 */
#include "lib/errors.h"

#include <cstdio>

namespace {

struct ERROR_ENTRY {
  int32_t code;
  const char* text;
};

constexpr ERROR_ENTRY kErrorTable[] = {
#define QUARVEL_ERROR_ROW(name, code, text) {(code), (text)},
    QUARVEL_ERROR_TABLE(QUARVEL_ERROR_ROW)
#undef QUARVEL_ERROR_ROW
};

char unknown_error_buffer[64];

}  // namespace

const char* error_text(int32_t code) {
  for (const ERROR_ENTRY& entry : kErrorTable) {
    if (entry.code == code) return entry.text;
  }
  snprintf(unknown_error_buffer, sizeof unknown_error_buffer, "Error %d", code);
  // Unlisted codes share this one buffer, so the next such call replaces the text returned here.
  return unknown_error_buffer;
}

int error_table_size() {
  return static_cast<int>(sizeof kErrorTable / sizeof kErrorTable[0]);
}
