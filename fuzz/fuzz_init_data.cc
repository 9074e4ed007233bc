// Feeds any bytes to the initialisation-data reader, then writes what it
// read and reads that again: the writer's output must parse.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "runtime/init_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* input = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (input == nullptr) return 0;
  JOB_INIT_DATA record;
  int result = parse_init_data_file(input, record);
  fclose(input);

  char* written = nullptr;
  size_t written_size = 0;
  FILE* output = open_memstream(&written, &written_size);
  if (output == nullptr) return 0;
  write_init_data_file(output, record);
  fclose(output);
  FILE* again = fmemopen(written, written_size, "rb");
  JOB_INIT_DATA reread;
  int second = again != nullptr ? parse_init_data_file(again, reread) : 0;
  if (again != nullptr) fclose(again);
  free(written);
  // What the writer produced from a fully parsed record must parse too.
  if (result == 0 && second != 0) abort();
  JOB_INIT_DATA copy;
  copy = record;
  return 0;
}
