#!/bin/sh
# agent.sh: the guest agent, started by the init once the share is mounted.
port=/dev/ttyS1 share=/mnt/shared
stty -F $port raw -echo clocal
exec 3<>$port
while IFS= read -r line <&3; do
  case ${line%$(printf '\r')} in
    ping) echo pong ;;
    release) sync; umount $share && echo released || echo "failed cannot unmount" ;;
    mount) { grep -q " $share " /proc/mounts ||
             mount -t 9p -o trans=virtio,version=9p2000.L,sync,dirsync shared $share; } &&
           echo mounted || echo "failed cannot mount" ;;
    *) echo "failed unknown command" ;;
  esac >&3
done
