#!/usr/bin/env bash
# cmake --install into a temporary DESTDIR puts exactly the executable in
# bin/ and the manual page in share/man/man1/ under the prefix.
set -euo pipefail
build=$1 exe=$2 page=$3

dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
prefix=/opt/unctrlz-test

DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >/dev/null

expected="$prefix/bin/unctrlz
$prefix/share/man/man1/unctrlz.1"
got=$(cd "$dest" && find . ! -type d | sed 's|^\.||' | LC_ALL=C sort)
if [[ $got != "$expected" ]]; then
  printf 'installed files:\n%s\nexpected:\n%s\n' "$got" "$expected"
  exit 1
fi

root=$dest$prefix
[[ -x $root/bin/unctrlz ]] || { echo "bin/unctrlz is not executable"; exit 1; }
cmp "$exe" "$root/bin/unctrlz"
cmp "$page" "$root/share/man/man1/unctrlz.1"
