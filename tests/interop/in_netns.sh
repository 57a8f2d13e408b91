#!/bin/sh
# Runs a command in a network namespace of its own that has only a loopback interface, so a
# test of hostile trackers, gateways and peers can reach nothing but the servers it starts on
# 127.0.0.0/8. Where a namespace cannot be made (no privilege), the command runs as it is:
# the tests themselves use loopback addresses only.
if unshare --net true 2>/dev/null; then
    exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
