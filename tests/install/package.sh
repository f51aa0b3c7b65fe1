#!/usr/bin/env bash
# cpack -G DEB builds a package that lintian accepts without errors, that
# carries the project's version, computed dependencies, the compressed
# manual page and LICENSE as its copyright file, and whose unpacked unctrlz
# does its job.
set -euo pipefail
build=$1 version=$2 page=$3 licence=$4

fail() { echo "$*"; exit 1; }
for tool in cpack dpkg-deb dpkg-shlibdeps lintian; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# lintian leaves caches in TMPDIR; keep them where the trap finds them.
export TMPDIR=$work

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 \
  || fail "$(cat "$work/cpack.log")"
debs=("$work"/out/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one .deb:" "${debs[@]}"
deb=${debs[0]}

[[ $(dpkg-deb -f "$deb" Package) == unctrlz ]] || fail "Package: $(dpkg-deb -f "$deb" Package)"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "Version: $(dpkg-deb -f "$deb" Version), want $version"
# dpkg-shlibdeps names the C library the executable links to.
[[ $(dpkg-deb -f "$deb" Depends) == *libc6* ]] || fail "Depends: $(dpkg-deb -f "$deb" Depends)"

# Every tag lintian finds is printed; only errors fail the test.
lintian --fail-on error --display-info "$deb" || fail "lintian: errors, or it could not check the package"

root=$work/root
dpkg-deb -x "$deb" "$root"
zcat "$root/usr/share/man/man1/unctrlz.1.gz" | cmp - "$page"
[[ ! -e $root/usr/share/man/man1/unctrlz.1 ]] || fail "uncompressed manual page in the package"

# LICENSE in Debian's form: its holder in the Copyright field, and its text
# as the License field's lines, each indented by a space, a blank one " .".
copyright=$root/usr/share/doc/unctrlz/copyright
holder=$(sed -n 's/^Copyright (c) //p' "$licence")
[[ -n $holder ]] || fail "LICENSE names no holder"
grep -qxF "Copyright: $holder" "$copyright" || fail "the copyright file does not name $holder"
sed -n '/^Copyright (c) /,$p' "$licence" | tail -n +3 | sed 's/^$/./; s/^/ /' |
  cmp -s - <(sed -n '/^License: Expat$/,$p' "$copyright" | tail -n +2) ||
  fail "the copyright file's licence is not the text of LICENSE:" "$(cat "$copyright")"

mkdir "$work/run"
cd "$work/run"
printf 'one\r\n\032two\032\r\n\032' >dos.txt
status=0
"$root/usr/bin/unctrlz" dos.txt >"$work/stdout" 2>"$work/stderr" || status=$?
[[ $status -eq 0 ]] || fail "unpacked unctrlz exited with $status"
[[ ! -s $work/stdout && ! -s $work/stderr ]] || fail "unpacked unctrlz printed: $(cat "$work/stdout" "$work/stderr")"
printf 'one\r\ntwo\r\n' | cmp - dos.txt
