# A probe job for the stand-in's real-guest tests: what the guest sees goes
# to the shared folder once a second (its counter, its link's carrier), a
# web server answers behind the forwarded port (guest port 80: a small page,
# and 4 MB as /big for the byte counters), and the
# guest logs through the log port. A file "burn" in the share makes the
# guest use its CPU; a file "panic" makes its kernel panic.
mkdir -p /tmp/www
printf 'hello from the guest\n' >/tmp/www/index.html
dd if=/dev/zero of=/tmp/www/big bs=1M count=4 2>/dev/null
serve_port 80 /tmp/www >/dev/null
guest_log "probe job started"
n=0
burning=
while :; do
  n=$((n + 1))
  cat /sys/class/net/eth0/carrier 2>/dev/null | share_put carrier
  printf '%s\n' "$n" | share_put counter
  if [ -e /mnt/shared/burn ] && [ -z "$burning" ]; then
    (while :; do :; done) &
    burning=$!
  fi
  [ -e /mnt/shared/panic ] && echo c >/proc/sysrq-trigger
  sleep 1
done
