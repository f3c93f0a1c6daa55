# The real services the tests use, each started into a private runtime folder and stopped by
# process id. Source this file; call velutone_services_start, and velutone_services_stop on exit.

VELUTONE_RUN_DIR=""
VELUTONE_PIDS=()  # "pid:start time" of each service

# When process $1 started (clock ticks after boot); fails when there is none. A pid is taken
# again soon after its process has ended (within minutes on a busy machine), so a service is
# known by both, and a process that took its pid is never signalled.
velutone_start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  echo "${20}"
}

velutone_track() {
  VELUTONE_PIDS+=("$1:$(velutone_start_time "$1")")
}

# Whether the tracked service $1 ("pid:start time") still runs.
velutone_running() {
  [[ $(velutone_start_time "${1%%:*}") == "${1#*:}" ]]
}

velutone_start_pulse() {
  export XDG_RUNTIME_DIR="$VELUTONE_RUN_DIR/xdg"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  export PULSE_SINK=velutone_sink
  pulseaudio -D --exit-idle-time=-1 -n --disallow-exit --log-target=file:"$VELUTONE_RUN_DIR/pulse.log" \
    -L module-native-protocol-unix \
    -L "module-null-sink sink_name=velutone_sink rate=48000 channels=2 format=float32le" \
    -L module-always-sink
  local pid_file="$XDG_RUNTIME_DIR/pulse/pid"
  for _ in $(seq 50); do [[ -s $pid_file ]] && break; sleep 0.1; done
  velutone_track "$(cat "$pid_file")"
  pactl set-default-sink velutone_sink
  echo "[services] PulseAudio pid ${VELUTONE_PIDS[-1]%%:*} (null sink velutone_sink, 48000 Hz)"
}

# An X server on a free display (Xvfb picks it and writes it to the file behind -displayfd), for
# the end-to-end tests: WebKitWebDriver starts the program on $DISPLAY. No accessibility bus.
velutone_start_xvfb() {
  local display_file="$VELUTONE_RUN_DIR/xvfb-display"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" \
    >"$VELUTONE_RUN_DIR/xvfb.log" 2>&1 &
  velutone_track "$!"
  for _ in $(seq 100); do [[ -s $display_file ]] && break; sleep 0.05; done
  [[ -s $display_file ]] || { echo "[services] Xvfb did not start" >&2; return 1; }
  export DISPLAY=":$(head -n1 "$display_file")"
  export NO_AT_BRIDGE=1
  echo "[services] Xvfb pid ${VELUTONE_PIDS[-1]%%:*} (display $DISPLAY)"
}

velutone_services_start() {
  VELUTONE_RUN_DIR=$(mktemp -d /tmp/velutone-run-XXXXXX)
  export VELUTONE_RUN_DIR
  velutone_start_pulse
  velutone_start_xvfb
}

# Only a PulseAudio with its null sink, in a run folder of its own, stopped when the calling
# script exits (for the benchmark scripts).
velutone_private_pulse() {
  VELUTONE_RUN_DIR=$(mktemp -d /tmp/velutone-run-XXXXXX)
  export VELUTONE_RUN_DIR
  trap velutone_services_stop EXIT
  velutone_start_pulse >/dev/null
}

velutone_services_stop() {
  local service
  for service in "${VELUTONE_PIDS[@]}"; do
    velutone_running "$service" && kill "${service%%:*}" 2>/dev/null || true
  done
  for service in "${VELUTONE_PIDS[@]}"; do
    for _ in $(seq 30); do velutone_running "$service" || break; sleep 0.1; done
    velutone_running "$service" && kill -9 "${service%%:*}" 2>/dev/null || true
  done
  VELUTONE_PIDS=()
  [[ -n $VELUTONE_RUN_DIR ]] && rm -rf "$VELUTONE_RUN_DIR"
}
