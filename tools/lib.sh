# Shared by tools/run and tools/test: install what the build needs, configure and build.
# shellcheck shell=bash

QUARVEL_PACKAGES=(cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n libgl-dev desktop-file-utils clang-format
  libsodium-dev libzstd-dev libunistring-dev libpng-dev zlib1g-dev
  libjpeg62-turbo-dev
  dpkg-dev appstream bash-completion groff-base)

quarvel_root() { cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd; }

# Installs with apt whatever of the list is missing (sudo when not root).
quarvel_ensure_packages() {
  local missing=()
  for pkg in "${QUARVEL_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installiere: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Configures and builds into $1 (default build/); extra arguments go to cmake.
quarvel_build() {
  local dir=${1:-build}
  shift || true
  local flags=()
  [ "${CI:-}" = "true" ] && flags+=(-DQUARVEL_WERROR=ON)
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" "$@"
  cmake --build "$dir" -j "$(nproc)"
}
