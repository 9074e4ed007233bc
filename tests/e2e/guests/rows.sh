# The guest job of the real-guest end-to-end rows and of bench/real_guest.sh:
# one image for all of them. The test writes the row's name and arguments
# into the shared folder's file "scenario" before the VM starts; what the
# guest saw or did goes back into the shared folder, where the test reads
# it. Run by the guest kit's init with its helpers sourced; when this script
# ends, the guest powers itself off.
S=/mnt/shared
boot_id=$(cat /proc/sys/kernel/random/boot_id)

# put NAME TEXT: the file shared/NAME holds TEXT (written whole, renamed
# into place, under the share lock so that no write lands while the share is
# let go for a snapshot).
put() {
  with_share sh -c 'printf "%s\n" "$2" > "$1/.$3.tmp" && mv "$1/.$3.tmp" "$1/$3"' \
    put "$S" "$2" "$1"
}
# add NAME TEXT: one more line in shared/NAME.
add() {
  with_share sh -c 'printf "%s\n" "$2" >> "$1"' add "$S/$1" "$2"
}
# wait_for SECONDS TEST...: until the test holds, at most SECONDS.
wait_for() {
  left=$(($1 * 5))
  shift
  until "$@"; do
    [ "$left" -gt 0 ] || return 1
    left=$((left - 1))
    sleep 0.2
  done
}

# A line every 0.2 s of the guest's own time: its boot, its count, its
# uptime. A guest restored from a snapshot goes on with the same boot and
# the count it had.
counter() {
  n=0
  while :; do
    n=$((n + 1))
    add counter "$boot_id $n $(cut -d ' ' -f 1 /proc/uptime)"
    sleep 0.2
  done
}

# The floppy's text, a trickle message, a server on the forwarded port and
# progress, then the end of the job.
channels() {
  read_floppy > /tmp/init_data || put floppy_failed yes
  with_share cp /tmp/init_data "$S/floppy_seen"
  progress 0.25
  trickle result_1 "<floppy_bytes>$(wc -c < /tmp/init_data)</floppy_bytes>"
  wait_for 300 test ! -e "$S/result_1" && put trickle_taken yes
  mkdir -p /srv/www/cgi-bin
  printf '#!/bin/sh\ntouch /tmp/served\nprintf "Content-Type: text/plain\\r\\n\\r\\nguest %%s\\n" %s\n' \
    "$boot_id" > /srv/www/cgi-bin/hello
  chmod 755 /srv/www/cgi-bin/hello
  busybox httpd -p "$1" -h /srv/www
  put boot_id "$boot_id"
  put listening yes
  wait_for 300 test -e /tmp/served && put served yes
  progress 0.625
  sleep 4
}

# Links the guest makes itself in the shared folder: HOST_FILE under the
# trigger file's name, and HOST_FOLDER on the progress file's path.
links() {
  ln -s "$1" "$S/result_1" && put made_file_link yes
  ln -s "$2" "$S/sub" && put made_folder_link yes
  wait_for 300 test ! -L "$S/result_1" && put file_link_removed yes
  sleep 3
}

# The link state the guest sees, a line at each change.
link_state() {
  last=""
  while :; do
    now=$(cat /sys/class/net/eth0/carrier 2>/dev/null || echo unreadable)
    [ "$now" = "$last" ] || add carrier "$now"
    last=$now
    sleep 0.2
  done
}

panic() {
  put panicking yes
  echo c > /proc/sysrq-trigger
}

set -- $(cat "$S/scenario")
row=$1
shift
case "$row" in
  counter | channels | links | link_state | panic) "$row" "$@" ;;
  *) put unknown_scenario "$row" ;;
esac
