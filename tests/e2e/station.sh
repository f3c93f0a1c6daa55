#!/bin/sh
# Runs a command in a network of its own with only loopback up and a mount table of its own, so
# that the loopback station can listen where the program was built to find its station and its CA
# can stand in for the certificates the program trusts (lib/station.mjs). The sound server stays
# reachable through its socket in the file system; the harness starts an X server of its own.
set -eu
exec unshare --net --mount --propagation private sh -c 'ip link set lo up && exec "$@"' sh \
  env -u DISPLAY "$@"
