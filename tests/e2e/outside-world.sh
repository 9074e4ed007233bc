#!/bin/sh
# Runs a command beside the network rows' "outside": a network namespace of
# its own linked to the host by a veth pair (host 10.79.N.1, namespace
# 10.79.N.2 of a /30 of this run's), with outside_server in it. The command
# finds it in QUARVEL_OUTSIDE="ADDRESS PORT FOLDER" (FOLDER readable by
# everyone, for a command run as another account). Needs root; everything
# goes when the command ends or this script is stopped.
#
#   sh tests/e2e/outside-world.sh OUTSIDE_SERVER COMMAND [ARG...]
set -eu
server=$1
shift
n=$(($$ % 250))
ns=quarvel_world$$
veth=qvw$$
folder=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-outside.XXXXXX")
chmod 0755 "$folder"
pid=
cleanup() {
  [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || :
  ip netns delete "$ns" 2>/dev/null || :
  rm -rf "$folder"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
ip netns add "$ns"
ip link add "${veth}a" type veth peer name "${veth}b"
ip link set "${veth}b" netns "$ns"
ip addr add "10.79.$n.1/30" dev "${veth}a"
ip link set "${veth}a" up
ip -n "$ns" addr add "10.79.$n.2/30" dev "${veth}b"
ip -n "$ns" link set "${veth}b" up
ip -n "$ns" link set lo up
ip netns exec "$ns" "$server" "10.79.$n.2" 8000 "$folder" &
pid=$!
status=0
QUARVEL_OUTSIDE="10.79.$n.2 8000 $folder" "$@" || status=$?
exit "$status"
