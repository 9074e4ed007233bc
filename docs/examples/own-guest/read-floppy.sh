# read-floppy.sh: waits for the host's text on the floppy and keeps it in
# /tmp/init_data.
modprobe floppy floppy=broken_dcl 2>/dev/null
while :; do
  blockdev --flushbufs /dev/fd0 2>/dev/null   # read the disk, not a cached copy
  flag=$(dd if=/dev/fd0 bs=1 skip=28670 count=1 2>/dev/null | od -An -tu1 | tr -d ' ')
  [ "$flag" = 1 ] && break
  sleep 1
done
dd if=/dev/fd0 bs=14335 count=1 2>/dev/null | tr -d '\000' > /tmp/init_data
printf '\000' | dd of=/dev/fd0 bs=1 seek=28670 count=1 conv=notrunc 2>/dev/null && sync
# key format: read the values into the shell
. /tmp/init_data 2>/dev/null && echo "running for $TALVE_USERNAME"
