#!/usr/bin/env bash
# package.sh BUILD VERSION WINE OBJDUMP: cpack -G ZIP of the Windows build
# makes one ZIP that holds unctrlz.exe and the manual as plain text and
# nothing else; the executable needs no DLL but those of Windows itself,
# and, unpacked, does its job under Wine.
set -euo pipefail
build=$1 version=$2 wine=$3 objdump=$4

fail() { echo "$*"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 \
  || fail "$(cat "$work/cpack.log")"
zips=("$work"/out/*.zip)
[[ ${#zips[@]} -eq 1 && -f ${zips[0]} ]] || fail "expected one .zip:" "${zips[@]}"
zip=${zips[0]}
top=unctrlz-$version-win64
[[ $(basename "$zip") == "$top.zip" ]] || fail "named $(basename "$zip"), want $top.zip"

listing=$(cmake -E tar tf "$zip" | sort)
want=$(printf '%s\n' "$top/bin/" "$top/bin/unctrlz.exe" "$top/unctrlz.txt" | sort)
[[ $listing == "$want" ]] || fail "the ZIP holds:" "$listing"

mkdir "$work/root"
(cd "$work/root" && cmake -E tar xf "$zip")
exe=$work/root/$top/bin/unctrlz.exe
manual=$work/root/$top/unctrlz.txt

# Windows' own DLLs only: no libstdc++, libgcc or winpthread beside it.
dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort -u)
[[ -n $dlls ]] || fail "no imports found in unctrlz.exe"
for dll in $dlls; do
  case $dll in
    kernel32.dll|advapi32.dll|msvcrt.dll|ntdll.dll|ucrtbase.dll|api-ms-win-*) ;;
    *) fail "unctrlz.exe needs $dll" ;;
  esac
done

# Plain text: no escape sequences, no overstriking; the page's own header
# and the version in its footer.
if LC_ALL=C grep -q $'[\e\b]' "$manual"; then fail "control characters in unctrlz.txt"; fi
head -1 "$manual" | grep -q '^UNCTRLZ(1)' || fail "unctrlz.txt starts: $(head -1 "$manual")"
grep -q '^NAME$' "$manual" || fail "no NAME section in unctrlz.txt"
grep -q "unctrlz $version" "$manual" || fail "no version $version in unctrlz.txt"
grep -q '^WINDOWS$' "$manual" || fail "no WINDOWS section in unctrlz.txt"

mkdir "$work/run"
cd "$work/run"
printf 'one\r\n\032two\032\r\n\032' >DOS.TXT
status=0
"$wine" "$exe" '*.TXT' >"$work/stdout" 2>"$work/stderr" || status=$?
[[ $status -eq 0 ]] || fail "unpacked unctrlz.exe exited with $status: $(cat "$work/stderr")"
[[ ! -s $work/stdout && ! -s $work/stderr ]] || fail "unpacked unctrlz.exe printed: $(cat "$work/stdout" "$work/stderr")"
printf 'one\r\ntwo\r\n' | cmp - DOS.TXT
