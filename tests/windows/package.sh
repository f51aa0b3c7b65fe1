#!/usr/bin/env bash
# package.sh BUILD VERSION WINE OBJDUMP HELPER LICENSE: cpack -G ZIP of the
# Windows build makes one ZIP that holds unctrlz.exe, its text written for
# Windows and LICENSE, and nothing else; the texts have CR LF line ends, plain
# ASCII and lines of 80 columns at most; the executable needs no DLL but
# those of Windows itself, carries the version in its version resource that
# --version prints, and, unpacked, does its job under Wine.
set -euo pipefail
build=$1 version=$2 wine=$3 objdump=$4 helper=$5 source_licence=$6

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
want=$(printf '%s\n' "$top/bin/" "$top/bin/unctrlz.exe" "$top/unctrlz.txt" "$top/LICENSE.txt" | sort)
[[ $listing == "$want" ]] || fail "the ZIP holds:" "$listing"

mkdir "$work/root"
(cd "$work/root" && cmake -E tar xf "$zip")
exe=$work/root/$top/bin/unctrlz.exe
manual=$work/root/$top/unctrlz.txt
licence=$work/root/$top/LICENSE.txt

# Windows' own DLLs only: no libstdc++, libgcc or winpthread beside it.
dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort -u)
[[ -n $dlls ]] || fail "no imports found in unctrlz.exe"
for dll in $dlls; do
  case $dll in
    kernel32.dll|advapi32.dll|msvcrt.dll|ntdll.dll|ucrtbase.dll|api-ms-win-*) ;;
    *) fail "unctrlz.exe needs $dll" ;;
  esac
done

# Text for any Windows editor and code page: every line ends in CR LF,
# and there is nothing but printable ASCII (no escape sequences or
# overstriking, no hyphenation marks such as groff's U+2010).
for text in "$manual" "$licence"; do
  name=$(basename "$text")
  [[ -s $text ]] || fail "$name is empty"
  if LC_ALL=C awk '!/\r$/ { bad = 1 } END { exit !bad }' "$text"; then
    fail "$name has lines without CR LF"
  fi
  if LC_ALL=C tr -d '\r\n' <"$text" | LC_ALL=C grep -q '[^ -~]'; then
    fail "$name holds more than printable ASCII"
  fi
  # Each line fits a console of 80 columns, as those of DOS and of older cmd do.
  wide=$(LC_ALL=C awk '{ sub(/\r$/, "") } length > 80 { print FNR ": " $0 }' "$text")
  [[ -z $wide ]] || fail "$name has lines wider than 80 columns:" "$wide"
done
head -1 "$manual" | grep -q "^UNCTRLZ $version for Windows"$'\r$' ||
  fail "unctrlz.txt starts: $(head -1 "$manual")"
for heading in USAGE 'EXIT STATUS (%ERRORLEVEL%)' 'WHAT A REWRITE KEEPS, AND WHAT IT DOES NOT' \
    'WHAT WAS TESTED, AND WHAT RESTS ON WINDOWS'"'"' DOCUMENTATION' LICENSE; do
  grep -qxF "$heading"$'\r' "$manual" || fail "no $heading in unctrlz.txt"
done
grep -qF 'Permission is hereby granted' "$licence" || fail "LICENSE.txt holds no licence"
grep -qF 'Copyright (c) ' "$licence" || fail "LICENSE.txt names no holder"
tr -d '\r' <"$licence" | cmp -s - "$source_licence" || fail "LICENSE.txt is not LICENSE"

# The version resource and --version say the project's version.
said=$("$wine" "$helper" version "$exe" | tr -d '\r')
[[ $said == "$version.0 $version" ]] || fail "the version resource says: $said"
said=$("$wine" "$exe" --version | tr -d '\r')
[[ $said == "unctrlz $version" ]] || fail "unctrlz.exe --version says: $said"

mkdir "$work/run"
cd "$work/run"
printf 'one\r\n\032two\032\r\n\032' >DOS.TXT
status=0
"$wine" "$exe" '*.TXT' >"$work/stdout" 2>"$work/stderr" || status=$?
[[ $status -eq 0 ]] || fail "unpacked unctrlz.exe exited with $status: $(cat "$work/stderr")"
[[ ! -s $work/stdout && ! -s $work/stderr ]] || fail "unpacked unctrlz.exe printed: $(cat "$work/stdout" "$work/stderr")"
printf 'one\r\ntwo\r\n' | cmp - DOS.TXT
