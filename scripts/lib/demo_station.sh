# The demo station that scripts/run plays from: the loopback station of tests/fixtures with a CA
# and certificate of its own, a stream password made on this machine (never committed) and the
# fixture's audio, all kept in one private folder and made only once. Source this file; call
# velutone_demo_station_start DIR BUILD_DIR, which sets VELUTONE_DEMO_PORT, and
# velutone_demo_station_stop on exit.

VELUTONE_DEMO_PID=""
VELUTONE_DEMO_PORT=""

velutone_demo_station_prepare() {
  local dir=$1
  mkdir -p "$dir" && chmod 700 "$dir"
  if [[ ! -s $dir/password ]]; then
    # Nine lower-case letters and four digits, like the real stream's password.
    local letters=abcdefghijklmnopqrstuvwxyz password="" i=0 byte
    for byte in $(od -An -N13 -tu1 /dev/urandom); do
      if ((i < 9)); then password+=${letters:byte % 26:1}; else password+=$((byte % 10)); fi
      i=$((i + 1))
    done
    (umask 077 && echo "$password" >"$dir/password")
  fi
  if [[ ! -s $dir/server.pem ]]; then
    local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    openssl req -x509 "${ec[@]}" -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 3650 \
      -subj "/CN=Velutone Demo Station CA" 2>/dev/null
    openssl req "${ec[@]}" -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' >"$dir/server.ext"
    openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
      -days 3650 -out "$dir/server.pem" -extfile "$dir/server.ext" 2>/dev/null
  fi
  if [[ ! -s $dir/audio/vorbis.ogg ]]; then
    rm -rf "$dir/audio.tmp"
    tests/fixtures/station/make-audio.sh "$dir/audio.tmp"
    mv "$dir/audio.tmp" "$dir/audio"
  fi
  if [[ ! -s $dir/library/catalogue-1.json ]]; then
    velutone_demo_library "$dir/audio/vorbis.ogg" "$dir/library.tmp"
    rm -rf "$dir/library" && mv "$dir/library.tmp" "$dir/library"
  fi
  # Control lines run at start: the library's tracks and its one catalogue page.
  {
    local file
    for file in "$dir"/library/*.flac; do
      echo "track $(basename "$file" .flac) $file"
    done
    echo "catalogue-page 1 200 $dir/library/catalogue-1.json"
  } >"$dir/init"
}

# A small on-demand library for the demo: the station's song as FLAC at 44.1 and 48 kHz, stereo
# and mono, and its catalogue page.
velutone_demo_library() {
  local song=$1 out=$2
  rm -rf "$out" && mkdir -p "$out"
  local ff=(ffmpeg -nostdin -loglevel error -y -i "$song" -c:a flac)
  "${ff[@]}" "$out/morgenlicht.flac"
  "${ff[@]}" -ar 48000 "$out/abendrot.flac"
  "${ff[@]}" -ac 1 "$out/mittagsruhe.flac"
  cat >"$out/catalogue-1.json" <<'JSON'
{"page":1,"per_page":100,"total":3,"total_pages":1,"rows":[
{"track_id":"morgenlicht","download_url":"/ondemand/morgenlicht","media":{"artist":"Aurelia Stein","title":"Morgenlicht","art":"","album":"Demo","genre":"Kammermusik","custom_fields":{"label":null,"year":2024,"source":null}}},
{"track_id":"abendrot","download_url":"/ondemand/abendrot","media":{"artist":"Ostwind Trio","title":"Abendrot","art":"","album":"Demo","genre":"Kammermusik","custom_fields":{"label":null,"year":2023,"source":null}}},
{"track_id":"mittagsruhe","download_url":"/ondemand/mittagsruhe","media":{"artist":"Aurelia Stein","title":"Mittagsruhe (mono)","art":"","album":"Demo","genre":"Kammermusik","custom_fields":{"label":null,"year":2024,"source":null}}}
]}
JSON
}

# A loopback port that nothing listens on now, from 8443 up (0 when none is free there).
velutone_demo_free_port() {
  local used port
  used=$(ss -Hltn 2>/dev/null | awk '{ sub(/.*:/, "", $4); print $4 }')
  for ((port = 8443; port < 8543; port++)); do
    grep -qx "$port" <<<"$used" || { echo "$port"; return 0; }
  done
  echo 0
}

# Starts the station on the port it had last time when that is free, else on any free port.
velutone_demo_station_start() {
  local dir=$1 build=$2 port
  velutone_demo_station_prepare "$dir"
  for port in "$(cat "$dir/port" 2>/dev/null || echo 0)" 0; do
    "$build/tests/fixtures/velutone_station" --cert "$dir/server.pem" --key "$dir/server.key" \
      --password-file "$dir/password" --audio "vorbis=$dir/audio/vorbis.ogg:32" \
      --song-seconds 40 --init "$dir/init" --control none --port "$port" >"$dir/station.log" 2>&1 &
    VELUTONE_DEMO_PID=$!
    for _ in $(seq 50); do
      grep -q '^PORT ' "$dir/station.log" 2>/dev/null && break
      kill -0 "$VELUTONE_DEMO_PID" 2>/dev/null || break
      sleep 0.1
    done
    if grep -q '^PORT ' "$dir/station.log"; then
      VELUTONE_DEMO_PORT=$(sed -n 's/^PORT //p' "$dir/station.log" | head -1)
      echo "$VELUTONE_DEMO_PORT" >"$dir/port"
      echo "[demo-station] pid $VELUTONE_DEMO_PID on 127.0.0.1:$VELUTONE_DEMO_PORT"
      return 0
    fi
    kill "$VELUTONE_DEMO_PID" 2>/dev/null || true
    wait "$VELUTONE_DEMO_PID" 2>/dev/null || true
  done
  echo "[demo-station] could not start:" >&2
  cat "$dir/station.log" >&2
  return 1
}

velutone_demo_station_stop() {
  [[ -n $VELUTONE_DEMO_PID ]] || return 0
  kill "$VELUTONE_DEMO_PID" 2>/dev/null || true
  wait "$VELUTONE_DEMO_PID" 2>/dev/null || true
  VELUTONE_DEMO_PID=""
}
