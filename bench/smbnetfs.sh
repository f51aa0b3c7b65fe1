#!/usr/bin/env bash
# Prints how long unctrlz takes over 1,000 files of 4 KiB with one 0x1A
# each on an SMB share through smbnetfs, against Samba on this machine's
# 127.0.0.1, beside sed -i over the same files, in alternation, $ROUNDS (5)
# rounds; every output is checked byte for byte before a figure is
# printed.  Figures only: nothing passes or fails on them.
#
#   bench/smbnetfs.sh EXE
#
# Needs root (see tests/fuse/share.sh).
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$(realpath "$1")
rounds=${ROUNDS:-5}
files=${FILES:-1000}
work=$(mktemp -d /tmp/unctrlz-bench-smbnetfs.XXXXXX)
trap 'if declare -F stop_smbd >/dev/null; then stop_smbnetfs; stop_smbd; fi; rm -rf "$work"' EXIT
# A signal ends the script through its exit, which stops the servers.
trap 'exit 1' INT TERM HUP PIPE
source "$root/tests/fuse/share.sh"

# The files once, beside the share, with the bytes that each tool must
# leave; each round copies them into a folder of the share of its own.
mkdir -p "$work/old" "$work/new"
head -c 2047 /dev/urandom | base64 -w 64 | head -c 2047 >"$work/a"
head -c 2048 /dev/urandom | base64 -w 64 | head -c 2048 >"$work/b"
for ((i = 0; i < files; i++)); do
  { cat "$work/a"; printf '\032'; cat "$work/b"; } >"$work/old/f$i.txt"
  cat "$work/a" "$work/b" >"$work/new/f$i.txt"
done
touch -d '2001-02-03 04:05:06' "$work/old"/*.txt

# Runs `$2` in a fresh folder `$1` of the share, through the mount, and
# prints the seconds it took; stops the script if an output is wrong.
timed() {
  rm -rf "${share:?}/$1"
  cp -a "$work/old" "$share/$1"
  local t0 t1
  t0=$(date +%s%N)
  (cd "$dos/$1" && eval "$2") >/dev/null
  t1=$(date +%s%N)
  if ! diff -rq "$share/$1" "$work/new" >/dev/null; then
    echo "smbnetfs bench: $2 left wrong bytes, or more files" >&2
    exit 1
  fi
  rm -rf "${share:?}/$1"
  echo $(((t1 - t0) / 1000000))
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

u=() s=() r=()
for ((k = 1; k <= rounds; k++)); do
  # Which goes first changes every round.
  if ((k % 2)); then
    a=$(timed "u$k" "\"$exe\" '*.txt'")
    b=$(timed "s$k" "sed -i 's/\\x1a//g' *.txt")
  else
    b=$(timed "s$k" "sed -i 's/\\x1a//g' *.txt")
    a=$(timed "u$k" "\"$exe\" '*.txt'")
  fi
  u+=("$a") s+=("$b") r+=("$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", a / b}')")
  echo "round $k: unctrlz $a ms, sed -i $b ms, ratio ${r[-1]}"
done
echo "smbnetfs, $files files of 4 KiB with one 0x1A each, $rounds rounds:" \
  "unctrlz median $(median "${u[@]}") ms, sed -i median $(median "${s[@]}") ms," \
  "median of the ratios $(median "${r[@]}")"
