#!/usr/bin/env bash
# check-install.sh BUILD_DIR SOURCE_DIR [CMAKE [CONFIG]]
#
# Installs BUILD_DIR into a temporary prefix and checks the installation:
#   - share/applications/quarvel.desktop exists and desktop-file-validate accepts it,
#   - share/icons/hicolor/NxN/apps/quarvel.png exists for every icon size and is an N × N PNG,
#   - bin/quarvel-cli --help exits 0,
#   - bin/quarvel (offscreen) is still running after 3 seconds.
# Exit status 0: all good; 1: a check failed; 77: desktop-file-validate is missing (ctest: skipped).
set -uo pipefail

build_dir=${1:?build folder missing}
source_dir=${2:?source folder missing}
cmake_cmd=${3:-cmake}
config=${4:-}

sizes=(16 24 32 48 64 128 256)

if ! command -v desktop-file-validate >/dev/null 2>&1; then
  echo "desktop-file-validate is missing (Debian: desktop-file-utils): test skipped"
  exit 77
fi

prefix=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-install.XXXXXX") || exit 1
trap 'rm -rf -- "$prefix"' EXIT
# Run from the temporary folder, so that nothing depends on where ctest was started.
cd "$prefix" || exit 1

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

config_args=()
[ -n "$config" ] && config_args=(--config "$config")
# A DESTDIR from the caller's environment would move the installation away from the prefix.
if ! env -u DESTDIR "$cmake_cmd" --install "$build_dir" --prefix "$prefix/root" "${config_args[@]}"; then
  echo "FAIL: cmake --install $build_dir --prefix $prefix/root"
  exit 1
fi
root=$prefix/root

# The desktop entry: where desktops look for it, valid, and naming our program and icon.
entry=$root/share/applications/quarvel.desktop
if [ ! -f "$entry" ]; then
  fail "no desktop entry at share/applications/quarvel.desktop"
else
  if ! desktop-file-validate "$entry"; then
    fail "desktop-file-validate refuses $entry"
  fi
  for line in "Type=Application" "Name=Quarvel" "Exec=quarvel" "Icon=quarvel"; do
    grep -qx -- "$line" "$entry" || fail "desktop entry lacks the line '$line'"
  done
  if ! cmp -s "$entry" "$source_dir/resources/quarvel.desktop"; then
    fail "installed desktop entry differs from resources/quarvel.desktop"
  fi
fi

# The icon in every size, named after the entry's Icon= key.
for n in "${sizes[@]}"; do
  icon=$root/share/icons/hicolor/${n}x${n}/apps/quarvel.png
  if [ ! -f "$icon" ]; then
    fail "no icon at share/icons/hicolor/${n}x${n}/apps/quarvel.png"
    continue
  fi
  # PNG signature, then the IHDR chunk: width and height as 32-bit big-endian numbers.
  header=$(od -An -tx1 -N24 "$icon" | tr -d ' \n')
  expected=$(printf '89504e470d0a1a0a0000000d49484452%08x%08x' "$n" "$n")
  [ "$header" = "$expected" ] || fail "share/icons/hicolor/${n}x${n}/apps/quarvel.png is not a ${n} × ${n} PNG"
done

# The programs start from the prefix.
cli=$root/bin/quarvel-cli
gui=$root/bin/quarvel
if [ ! -x "$cli" ]; then
  fail "bin/quarvel-cli is not installed"
else
  "$cli" --help >/dev/null
  status=$?
  [ "$status" -eq 0 ] || fail "bin/quarvel-cli --help exited with $status"
fi
if [ ! -x "$gui" ]; then
  fail "bin/quarvel is not installed"
else
  # Still up after 3 seconds means it started; timeout then ends it and reports 124.
  QT_QPA_PLATFORM=offscreen timeout -k 5 3 "$gui"
  status=$?
  [ "$status" -eq 124 ] || fail "bin/quarvel did not keep running for 3 seconds (exit status $status)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "installation in $root is complete"
exit 0
