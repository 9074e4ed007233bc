# A counter job: once a second the counter goes up by one; it is written to
# the share as "counter" and as progress (counter/1000). The counter lives in
# /tmp (the guest's memory), so a snapshot holds it. Runs until powered off.
n=0
while :; do
  n=$((n + 1))
  echo "$n" >/tmp/counter
  printf '%s\n' "$n" | share_put counter
  progress "$(awk -v n="$n" 'BEGIN { printf "%.3f", n / 1000 }')"
  sleep 1
done
