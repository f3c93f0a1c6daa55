#!/bin/sh
# Runs a command with no network (a network namespace of its own with only loopback up), no sound
# server (PulseAudio pointed at nothing, an empty runtime folder, and none required) and no display (the harness
# starts an X server of its own inside, with its sockets in a private /tmp/.X11-unix: an X server
# in another network may take the same display number as one outside, and would remove the outside
# one's socket when it ends).
set -eu
run_dir=$(mktemp -d /tmp/velutone-offline-XXXXXX)
chmod 700 "$run_dir"
trap 'rm -rf "$run_dir"' EXIT
mkdir -p /tmp/.X11-unix
unshare --net --mount --propagation private sh -c \
  'ip link set lo up && mount -t tmpfs -o mode=1777 velutone-x11 /tmp/.X11-unix && exec "$@"' sh \
  env -u DISPLAY -u VELUTONE_SOUND_SERVER_REQUIRED PULSE_SERVER="unix:$run_dir/no-server" XDG_RUNTIME_DIR="$run_dir" "$@"
