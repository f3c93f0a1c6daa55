#!/bin/sh
# Runs a command with no network (a network namespace of its own with only loopback up), no sound
# server (PulseAudio pointed at nothing, an empty runtime folder) and no display (the harness
# starts an X server of its own inside).
set -eu
run_dir=$(mktemp -d /tmp/velutone-offline-XXXXXX)
chmod 700 "$run_dir"
trap 'rm -rf "$run_dir"' EXIT
unshare --net sh -c 'ip link set lo up && exec "$@"' sh \
  env -u DISPLAY PULSE_SERVER="unix:$run_dir/no-server" XDG_RUNTIME_DIR="$run_dir" "$@"
