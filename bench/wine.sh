#!/usr/bin/env bash
# Prints how fast the Windows build rewrites many small files under Wine,
# beside cmd's `copy /b` of the same files, in a directory on the disk
# under build/bench-wine: 2,000 files of 1 KiB by one pattern, and a
# directory four times as large, to show how the cost per file grows with
# the directory.  Every output is checked byte for byte against content
# made without either program before a figure is printed.
#
#   bench/wine.sh            2,000 and 8,000 files
#   bench/wine.sh N...       directories of N files each
#
# The two commands run in alternation, A B A B ..., $ROUNDS rounds (5
# unless ROUNDS is set, to 3 or more); each row gives both medians, the
# median of the ratios of the pairs, and the cost per file.  Needs the
# Windows build's tools (g++-mingw-w64-x86-64-posix, wine); builds
# build/windows/unctrlz.exe where it is missing.  Wine runs in a prefix of
# its own, with a server of its own that is stopped at the end.
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
work=$root/build/bench-wine
rounds=${ROUNDS:-5}
sizes=("$@")
(( ${#sizes[@]} > 0 )) || sizes=(2000 8000)
for n in "${sizes[@]}"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "usage: bench/wine.sh [FILES]..." >&2; exit 2; }
done
if ! [[ $rounds =~ ^[0-9]+$ ]] || (( rounds < 3 )); then
    echo "bench/wine.sh: ROUNDS must be 3 or more" >&2
    exit 2
fi
for tool in wine wineserver x86_64-w64-mingw32-g++-posix cmake; do
    command -v $tool >/dev/null || { echo "bench/wine.sh: needs $tool" >&2; exit 1; }
done

exe=$root/build/windows/unctrlz.exe
if [[ ! -x $exe ]]; then
    cmake --preset windows >/dev/null
    cmake --build --preset windows --target unctrlz -j8 >/dev/null
fi

export WINEPREFIX=$work/prefix WINEDEBUG=-all LANG=C.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$work/prefix"
wineserver -p </dev/null >/dev/null 2>&1 || true  # one may be running on this prefix already
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work/run"' EXIT
wine cmd /c exit >/dev/null 2>&1 || true  # the prefix, made once

# Seconds since the epoch, to the nanosecond, as a decimal.
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# N files of 1 KiB in $1/src, each with a few 0x1A among its lines, and
# what they must hold afterwards in $1/want, made by this script alone.
make_files() {
    local dir=$1 n=$2
    mkdir -p "$dir/src" "$dir/want"
    awk -v n="$n" -v src="$dir/src" -v want="$dir/want" 'BEGIN {
        for (i = 0; i < n; ++i) {
            f = sprintf("F%06d.TXT", i)
            s = ""; w = ""
            for (k = 0; length(s) < 1024 - 40; ++k) {
                line = sprintf("file %d line %d\r\n", i, k)
                s = s line; w = w line
                if (k % 7 == 3) s = s "\032"
            }
            while (length(s) < 1024) { s = s "x"; w = w "x" }
            printf "%s", s > (src "/" f); close(src "/" f)
            printf "%s", w > (want "/" f); close(want "/" f)
        }
    }'
}

printf '%-8s %12s %12s %8s %14s\n' files unctrlz "copy /b" ratio "ms per file"
for n in "${sizes[@]}"; do
    rm -rf "$work/run"
    make_files "$work/run" "$n"
    a=() b=() r=()
    for (( i = 0; i < rounds; ++i )); do
        rm -rf "$work/run/u" "$work/run/c"
        cp -a "$work/run/src" "$work/run/u"
        mkdir "$work/run/c"
        sync
        t0=$(now)
        (cd "$work/run/u" && wine "$exe" '*.TXT' </dev/null)
        t1=$(now)
        (cd "$work/run/src" && wine cmd /c 'copy /b *.TXT ..\c\ >NUL' </dev/null)
        t2=$(now)
        diff -r "$work/run/u" "$work/run/want" >/dev/null ||
            { echo "bench/wine.sh: unctrlz left files that differ from what they must hold" >&2; exit 1; }
        diff -r "$work/run/c" "$work/run/src" >/dev/null ||
            { echo "bench/wine.sh: copy /b made files that differ from their sources" >&2; exit 1; }
        a+=("$(calc "$t1 - $t0")")
        b+=("$(calc "$t2 - $t1")")
        r+=("$(calc "($t1 - $t0) / ($t2 - $t1)")")
    done
    ma=$(printf '%s\n' "${a[@]}" | median)
    mb=$(printf '%s\n' "${b[@]}" | median)
    mr=$(printf '%s\n' "${r[@]}" | median)
    printf '%-8s %11.2fs %11.2fs %7.2fx %14.3f\n' "$n" "$ma" "$mb" "$mr" "$(calc "$ma * 1000 / $n")"
done
