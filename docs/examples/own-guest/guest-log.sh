# guest_log TEXT: one "Guest Log:" line in VBox.log, through VirtualBox's
# log port 0x504 (needs root; /dev/port addresses I/O ports by offset).
guest_log() {
  printf '%s\n' "$1" | od -An -v -tu1 | tr -s ' ' '\n' | while read -r byte; do
    [ -n "$byte" ] || continue
    printf "\\$(printf '%03o' "$byte")" | dd of=/dev/port bs=1 seek=1284 count=1 2>/dev/null
  done
}
