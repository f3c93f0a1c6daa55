# Configures and builds the project into $1 (default build/) with extra CMake arguments after it.
velutone_build() {
  local dir=${1:-build}
  shift || true
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}
