#include "runtime/client_shm.h"

#include <atomic>
#include <cstring>

#include "lib/bounded_string.h"

namespace {

// The flag byte is the synchronisation point between two processes: its
// release store publishes the text written before it, its acquire load
// makes the text visible before it is copied.
char load_flag(const SHM_CHANNEL& channel) {
  return __atomic_load_n(&channel.full, __ATOMIC_ACQUIRE);
}

void store_flag(SHM_CHANNEL& channel, char value) {
  __atomic_store_n(&channel.full, value, __ATOMIC_RELEASE);
}

}  // namespace

bool channel_send(SHM_CHANNEL& channel, const char* text) {
  if (load_flag(channel) != 0) return false;
  channel_force_send(channel, text);
  return true;
}

void channel_force_send(SHM_CHANNEL& channel, const char* text) {
  copy_bounded(channel.text, text, sizeof channel.text);
  store_flag(channel, 1);
}

bool channel_receive(SHM_CHANNEL& channel, char* out) {
  if (load_flag(channel) == 0) return false;
  // The text area may not be terminated if the other side is careless.
  memcpy(out, channel.text, sizeof channel.text);
  out[sizeof channel.text - 1] = '\0';
  store_flag(channel, 0);
  return true;
}

bool channel_has_message(const SHM_CHANNEL& channel) {
  return load_flag(channel) != 0;
}

void client_shm_reset(CLIENT_SHM& shm) {
  memset(static_cast<void*>(&shm), 0, sizeof shm);
}
