# prime-count.sh: a job script for the guest kit (docs/guest.md). It counts
# the primes below LIMIT in CHUNKS steps, reports its progress after each,
# sends the count to the project as a trickle message, and leaves the result
# in the share as result.txt, the job's output file, which the client
# uploads once the job has finished. Its work stays in /tmp (the guest's
# memory), so that a checkpoint holds it.
LIMIT=20000
CHUNKS=10

# count_primes FROM TO: the number of primes n with FROM <= n < TO.
count_primes() {
  awk -v from="$1" -v to="$2" 'BEGIN {
    c = 0
    for (n = (from < 2 ? 2 : from); n < to; n++) {
      prime = 1
      for (d = 2; d * d <= n; d++) if (n % d == 0) { prime = 0; break }
      c += prime
    }
    print c
  }'
}

step=$((LIMIT / CHUNKS))
chunk=0
total=0
while [ "$chunk" -lt "$CHUNKS" ]; do
  from=$((chunk * step))
  found=$(count_primes "$from" $((from + step)))
  total=$((total + found))
  chunk=$((chunk + 1))
  echo "chunk $chunk of $CHUNKS: $found primes from $from" # the console, in VBox.log
  progress "$(awk -v c="$chunk" -v n="$CHUNKS" 'BEGIN { print c / n }')"
done
trickle trickle_primes "<primes><below>$LIMIT</below><count>$total</count></primes>"
printf 'primes below %s: %s\n' "$LIMIT" "$total" | share_put result.txt
wait_taken trickle_primes # the message has left before the guest powers off
