# The job of `sh scripts/demo.sh --real-guest`, run inside the real guest
# the kit builds (scripts/make-guest.sh): it reads the client's data from
# the floppy channel, works for 40 seconds of its own time with progress
# in the shared folder, sends a trickle message half way, and ends, after
# which the guest powers itself off and the job completes.
read_floppy >/tmp/init_data
guest_log "demo guest: read $(wc -c </tmp/init_data) bytes of initialisation data from the floppy"
step=0
while [ "$step" -lt 40 ]; do
  sleep 1
  step=$((step + 1))
  progress "$(awk -v s="$step" 'BEGIN { printf "%.3f", s / 40 }')"
  [ $((step % 10)) -eq 0 ] && guest_log "demo guest: step $step of 40"
  [ "$step" -eq 20 ] && trickle trickle_1 '<result>half way there</result>'
done
guest_log "demo guest: done, powering off"
