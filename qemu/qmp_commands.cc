/*
 * Builds the JSON lines for commands whose arguments vary, and asks for the run state over a
 * client the caller has already connected.
 */
#include "qemu/qmp_commands.h"

std::string qmp_set_link(bool up) {
  return std::string("{\"execute\": \"set_link\", \"arguments\": {\"name\": \"net0\", \"up\": ") +
         (up ? "true" : "false") + "}}";
}

std::string qmp_change_floppy(const std::string& image, bool read_only) {
  // Only the image path can hold any character, so only it goes through json_quote, which adds its
  // quotation marks.
  return "{\"execute\": \"blockdev-change-medium\", \"arguments\": {\"device\": \"floppy0\", "
         "\"filename\": " +
         json_quote(image) + ", \"format\": \"raw\", \"read-only-mode\": \"" +
         (read_only ? "read-only" : "read-write") + "\"}}";
}

std::string qmp_status(QMP_CLIENT& client, double timeout) {
  std::string reply, status;
  if (client.execute(kQmpQueryStatus, reply, timeout) != 0) return "";
  json_string_value(reply, "status", status);
  return status;
}
