#!/usr/bin/env bash
# check-package.sh make|files|version BUILD_DIR VERSION
#
#   make     makes the Debian package of BUILD_DIR with CPack into BUILD_DIR/package-test/
#   files    unpacks it into a scratch root (dpkg -x, no change to the machine) and checks what
#            it holds: the files, the control fields, the manual pages (no groff warnings), the
#            AppStream metadata (appstreamcli) and the bash completion
#   version  starts the unpacked quarvel-cli --version
# Exit status 0: all good; 1: a check failed; 77: the Debian tools are missing (ctest: skipped).
set -uo pipefail

mode=${1:?mode missing}
build_dir=${2:?build folder missing}
version=${3:?version missing}
out=$build_dir/package-test
deb=$out/quarvel_${version}_amd64.deb

for tool in dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is missing (Debian: dpkg-dev): test skipped"
    exit 77
  fi
done

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if [ "$mode" = make ]; then
  rm -rf "$out"
  mkdir -p "$out"
  if ! (cd "$build_dir" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1); then
    cat "$out/cpack.log"
    echo "FAIL: cpack -G DEB"
    exit 1
  fi
  [ -f "$deb" ] || { echo "FAIL: no $deb"; ls "$out"; exit 1; }
  echo "made $deb"
  exit 0
fi

[ -f "$deb" ] || { echo "no package at $deb (the package test that makes it failed or was skipped)"; exit 77; }
root=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-deb.XXXXXX") || exit 1
trap 'rm -rf -- "$root"' EXIT
dpkg -x "$deb" "$root" || { echo "FAIL: dpkg -x"; exit 1; }

if [ "$mode" = version ]; then
  got=$("$root/usr/bin/quarvel-cli" --version)
  status=$?
  [ $status -eq 0 ] || fail "quarvel-cli --version exits with $status"
  [ "$got" = "quarvel-cli $version" ] || fail "quarvel-cli --version says '$got'"
  exit $((failures > 0))
fi

# The files, exactly.
expected=(
  usr/bin/quarvel usr/bin/quarvel-cli
  usr/share/applications/quarvel.desktop
  usr/share/bash-completion/completions/quarvel-cli
  usr/share/doc/quarvel/changelog.gz usr/share/doc/quarvel/copyright
  usr/share/icons/hicolor/128x128/apps/quarvel.png usr/share/icons/hicolor/16x16/apps/quarvel.png
  usr/share/icons/hicolor/24x24/apps/quarvel.png usr/share/icons/hicolor/256x256/apps/quarvel.png
  usr/share/icons/hicolor/32x32/apps/quarvel.png usr/share/icons/hicolor/48x48/apps/quarvel.png
  usr/share/icons/hicolor/64x64/apps/quarvel.png
  usr/share/man/man1/quarvel-cli.1.gz usr/share/man/man1/quarvel.1.gz
  usr/share/metainfo/org.example.quarvel.metainfo.xml)
actual=$(cd "$root" && find . -type f | sed 's|^\./||' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
[ "$actual" = "$wanted" ] || fail "the package holds other files:
$(diff <(echo "$wanted") <(echo "$actual"))"

# The control fields.
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = quarvel ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)'"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
[ "$(field Architecture)" = amd64 ] || fail "Architecture is '$(field Architecture)'"
for lib in libsodium23 libzstd1 libunistring2 libqt6widgets6; do
  [[ $(field Depends) == *"$lib"* ]] || fail "Depends lacks $lib: $(field Depends)"
done
[[ $(field Description) == *"Quarvel versteckt"* ]] || fail "no German description"
# Package tools show the long description as it is: no line beyond 80 characters.
long=$(field Description | LC_ALL=C.UTF-8 awk 'length > 80')
[ -z "$long" ] || fail "description lines longer than 80 characters: $long"

# Manual pages: German, with their sections, and no warning from groff.
for page in quarvel-cli quarvel; do
  file=$root/usr/share/man/man1/$page.1.gz
  if command -v groff >/dev/null 2>&1; then
    warnings=$(zcat "$file" | LC_ALL=C.UTF-8 groff -ww -k -man -Tutf8 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "groff warns about $page.1: $warnings"
  fi
  for section in NAME ÜBERSICHT BESCHREIBUNG RÜCKGABEWERT BEISPIELE; do
    zgrep -q "^\.SH $section" "$file" || fail "$page.1 has no section $section"
  done
done
zgrep -q '^\.SH OPTIONEN' "$root/usr/share/man/man1/quarvel-cli.1.gz" || fail "quarvel-cli.1 has no options"
zgrep -q "Quarvel $version" "$root/usr/share/man/man1/quarvel-cli.1.gz" || fail "quarvel-cli.1 lacks the version"

# AppStream metadata.
if command -v appstreamcli >/dev/null 2>&1; then
  appstreamcli validate --no-net "$root/usr/share/metainfo/org.example.quarvel.metainfo.xml" >/dev/null ||
    fail "appstreamcli refuses the metadata"
fi
grep -q '<launchable type="desktop-id">quarvel.desktop</launchable>' "$root/usr/share/metainfo/"*.xml ||
  fail "the metadata does not launch quarvel.desktop"

# Bash completion, through bash-completion's own helpers.
helpers=/usr/share/bash-completion/bash_completion
if [ -f "$helpers" ]; then
  pictures=$root/pictures
  mkdir -p "$pictures" && touch "$pictures/a.bmp" "$pictures/b.txt" "$pictures/c.png" "$pictures/d.jpg"
  complete_words() { # completions of the words given, the last one being completed
    (cd "$pictures" && bash -c '
      source "$0" >/dev/null 2>&1
      source "$1"
      shift
      COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
      _quarvel_cli quarvel-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
      printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' \
      "$helpers" "$root/usr/share/bash-completion/completions/quarvel-cli" "$@")
  }
  check_completion() { # expected, words...
    local want=$1
    shift
    local got
    got=$(complete_words "$@")
    [ "$got" = "$want" ] || fail "completion of '$*' gives '$got', not '$want'"
  }
  check_completion "extract hide info " quarvel-cli ""
  check_completion "--help --version " quarvel-cli --
  check_completion "--force " quarvel-cli extract --fo
  check_completion "--password --password-file " quarvel-cli hide --pass
  check_completion "a.bmp c.png d.jpg " quarvel-cli info ""
  check_completion "a.bmp b.txt c.png d.jpg " quarvel-cli hide a.bmp ""
  check_completion "a.bmp c.png " quarvel-cli hide a.bmp b.txt ""
  check_completion "a.bmp c.png d.jpg " quarvel-cli hide --stealth --password d.jpg b.txt ""
fi

exit $((failures > 0))
