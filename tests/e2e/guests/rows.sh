# The guest job of the real-guest end-to-end rows and of bench/real_guest.sh:
# one image for all of them. The test writes the row's name and arguments
# into the shared folder's file "scenario" before the VM starts; what the
# guest saw or did goes back into the shared folder, where the test reads
# it. Run by the guest kit's init with its helpers sourced; when this script
# ends, the guest powers itself off.
S=/mnt/shared
boot_id=$(cat /proc/sys/kernel/random/boot_id)

# put NAME TEXT: the share's file NAME holds the line TEXT.
put() { printf '%s\n' "$2" | share_put "$1"; }
# add NAME TEXT: one more line in the share's file NAME.
add() {
  share_lock
  printf '%s\n' "$2" >>"$S/$1"
  share_unlock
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

# For bench/real_guest.sh: one progress line, then lines as fast as the
# guest can write them (its count and uptime), without a process per line
# and without the share lock (its runs take no snapshot).
ticker() {
  progress 0.001
  n=0
  while :; do
    n=$((n + 1))
    read -r up _ </proc/uptime
    echo "$n $up" >>"$S/ticks"
  done
}

# What a job's results need of the share: a folder of the guest's, a file
# in it, a folder in that with a file, read back and renamed. "share_tree"
# lists the steps that went through.
share_tree() {
  share_lock
  steps=""
  mkdir "$S/made" && steps="$steps folder"
  printf 'result\n' >"$S/made/file" && steps="$steps file"
  mkdir "$S/made/inner" && printf 'deeper\n' >"$S/made/inner/file" && steps="$steps inner"
  [ "$(cat "$S/made/inner/file" 2>/dev/null)" = deeper ] && steps="$steps read"
  mv "$S/made/file" "$S/made/renamed" && steps="$steps rename"
  share_unlock
  put share_tree "$steps"
}

# The guest's screen, for the remote desktop: all of it red, with a line
# of text; then a line typed on its keyboard goes into the share as
# "typed".
screen() {
  printf '\033[0;37;41m\033[2J\033[Hquarvel: the guest screen\n' >/dev/tty1 && put painted yes
  read -r typed </dev/tty1 && put typed "$typed"
}

# The floppy's text (read by the script docs/guest.md shows, which the test
# puts into the share, and a "Guest Log:" line through the page's own
# guest_log), a trickle message, a server on the forwarded port and
# progress, then the end of the job. With "screen" after the port, the
# guest's screen and keyboard too.
channels() {
  [ "${2:-}" = screen ] && screen &
  share_tree
  cp "$S/read-floppy.sh" "$S/guest-log.sh" /tmp/ || put floppy_failed yes
  sh /tmp/read-floppy.sh >/dev/null 2>&1
  [ -s /tmp/init_data ] || put floppy_failed yes
  share_put floppy_seen </tmp/init_data
  (. /tmp/guest-log.sh && guest_log "channels: the floppy's text is read")
  progress 0.25
  trickle result_1 "<floppy_bytes>$(wc -c < /tmp/init_data)</floppy_bytes>"
  wait_for 300 test ! -e "$S/result_1" && put trickle_taken yes
  mkdir -p /srv/www/cgi-bin
  printf '#!/bin/sh\ntouch /tmp/served\nprintf "Content-Type: text/plain\\r\\n\\r\\nguest %%s\\n" %s\n' \
    "$boot_id" > /srv/www/cgi-bin/hello
  chmod 755 /srv/www/cgi-bin/hello
  serve_port "$1" /srv/www >/dev/null
  busybox --list | share_put applets
  put boot_id "$boot_id"
  put listening yes
  wait_for 300 test -e /tmp/served && put served yes
  progress 0.625
  sleep 4
}

# What a guest running as root tries in the share, then links for the
# wrapper to refuse. The share is exported with a mapped model, so the
# guest's chown, set-uid bits, symbolic links and device nodes stay its own
# view (kept as the host file's attributes); "tried" says which of them the
# guest's own file system let it do. The links the wrapper must refuse are
# therefore planted by the host, when the guest asks (plant_links): HOST_FILE
# under the trigger file's name, HOST_FOLDER on the progress file's path.
links() {
  share_tree
  share_lock
  tried=""
  chown 0:0 "$S/host_owned" && chmod 4755 "$S/host_owned" && tried="$tried chown_chmod"
  printf '#!/bin/sh\nid\n' >"$S/rootsh" && chown 0:0 "$S/rootsh" && chmod 4755 "$S/rootsh" &&
    [ -u "$S/rootsh" ] && tried="$tried setuid"
  ln -s /etc/shadow "$S/shadow_link" && [ -L "$S/shadow_link" ] && tried="$tried symlink"
  mknod "$S/null_device" c 1 3 && [ -c "$S/null_device" ] && tried="$tried mknod"
  mkfifo "$S/fifo" && [ -p "$S/fifo" ] && tried="$tried mkfifo"
  share_unlock
  put tried "$tried"
  put plant_links yes
  wait_for 300 test -L "$S/result_1" && file_link=yes
  wait_for 300 test -L "$S/sub" && folder_link=yes
  put made_file_link "${file_link:-no}"
  put made_folder_link "${folder_link:-no}"
  wait_for 300 test ! -L "$S/result_1" && put file_link_removed yes
  sleep 3
}

# The link state the guest sees, a line at each change.
watch_link() {
  last=""
  while :; do
    now=$(link_state)
    [ "$now" = "$last" ] || add link "$now"
    last=$now
    sleep 0.2
  done
}

# The guest agent docs/guest.md shows (put into the share by the test) in
# place of the kit's: the kit's agent and the loop that starts it again are
# stopped, the page's agent answers on the port, and the guest counts;
# lines that reach the host after a checkpoint show that the page's agent
# mounted the share again.
doc_agent() {
  cp "$S/agent.sh" /tmp/agent.sh || put doc_agent_failed "no agent.sh"
  for p in /proc/[0-9]*; do
    case $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null) in
      *" /lib/quarvel/agent "*) kit=${p#/proc/} ;;
    esac
  done
  [ -n "${kit:-}" ] && kill "$(cut -d ' ' -f 4 "/proc/$kit/stat")" "$kit"
  sleep 1.5
  grep -qs '/lib/quarvel/agen[t]' /proc/[0-9]*/cmdline && put doc_agent_failed "the kit's agent runs"
  sh /tmp/agent.sh </dev/null >/dev/null 2>&1 &
  counter
}

# get HOST PORT SECONDS: an HTTP GET of / (busybox's wget crashes here).
get() { printf 'GET / HTTP/1.0\r\n\r\n' | nc -w "$3" "$1" "$2" 2>/dev/null; }

# The world outside as a job with the network on sees it: the server at
# SERVER:PORT (a page), the host's loopback service at LOOP_PORT through
# both of the host's addresses a guest could try, then BYTES sent to the
# server's counting port PORT+1 (the bandwidth cap measured there).
outside() {
  wait_network 120 || put no_address yes
  get "$1" "$2" 20 >/tmp/page && [ -s /tmp/page ] && share_put outside_page </tmp/page
  for a in 10.0.2.2 10.0.5.2; do
    get "$a" "$3" 5 >/tmp/loop && [ -s /tmp/loop ] && share_put "loopback_$a" </tmp/loop
  done
  put loopback_tried yes
  head -c "$4" /dev/zero | nc "$1" $(($2 + 1)) >/dev/null 2>&1
  put sent yes
  wait_for 300 test -e "$S/quit"
}

panic() {
  put panicking yes
  echo c > /proc/sysrq-trigger
}

set -- $(cat "$S/scenario")
row=$1
shift
case "$row" in
  counter | ticker | channels | links | watch_link | doc_agent | outside | panic) "$row" "$@" ;;
  *)
    put unknown_scenario "$row"
    exit 3
    ;;
esac
