#!/bin/bash
# Builds the cover set of the detector check: 256x256 RGB crops of natural photos, as 24-bit
# PNG (and BMP with --bmp), in DIR (default /tmp/quarvel-covers).
#
#   bench/detectors/covers.sh [DIR] [--bmp] [--force]
#
# The photos come from Debian packages, fetched with apt-get download and unpacked with dpkg -x
# under /tmp/quarvel-covers-src (kept, so a second run needs no archive). The detectors' own
# tools, numpy and Pillow from Debian (python3-numpy, python3-pil), are installed when missing.
# The packages' versions go to DIR/packages.txt, every crop's photo and place to DIR/manifest.tsv.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../tools/lib.sh
source "$here/../../tools/lib.sh"
QUARVEL_PACKAGES=(python3-numpy python3-pil)
quarvel_ensure_packages
out=/tmp/quarvel-covers
bmp=
force=
for a in "$@"; do
    case $a in
        --bmp) bmp=--bmp ;;
        --force) force=1 ;;
        -*) echo "unknown option $a" >&2; exit 2 ;;
        *) out=$a ;;
    esac
done
src=${QUARVEL_COVER_SOURCES:-/tmp/quarvel-covers-src}
python=${PYTHON:-/usr/bin/python3}
packages="lomiri-wallpapers-16.04 lomiri-wallpapers-20.04 mate-backgrounds"

if [[ -z $force && -f $out/manifest.tsv ]]; then
    echo "covers already in $out ($(($(wc -l < "$out/manifest.tsv") - 1)) crops); --force makes them again"
    exit 0
fi

mkdir -p "$src/debs"
for p in $packages; do
    if [[ ! -d $src/$p ]]; then
        if ! ls "$src/debs/${p}"_*.deb >/dev/null 2>&1; then
            # apt-get download needs the package lists: 'apt-get update' once, as root, if it
            # says the package cannot be found.
            (cd "$src/debs" && apt-get download "$p")
        fi
        deb=$(ls "$src/debs/${p}"_*.deb | tail -n 1)
        dpkg -x "$deb" "$src/$p.tmp"
        mv "$src/$p.tmp" "$src/$p"
        basename "$deb" > "$src/$p/.deb"
    fi
done

mkdir -p "$out"
nice -n 10 "$python" "$here/make_covers.py" "$src" "$out" $bmp
for p in $packages; do cat "$src/$p/.deb"; done > "$out/packages.txt"
