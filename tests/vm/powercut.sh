#!/usr/bin/env bash
# Power cuts under Debian's own kernel: for each file system named, a run
# over 50 files is cut at random moments and right after its exit status,
# the image is mounted again by a second boot (its journal or log replays),
# every file is compared, the next run must finish with 0 and leave
# nothing, and the file system's own check must find nothing.
#
#   powercut.sh EXE FS...        FS: vfat exfat ext4 xfs btrfs f2fs
#
# CUTS (20) random cuts and EXITCUTS (5) cuts at exit 0 for each file
# system; JOBS boots at a time (the number of cores).  The host cuts the
# power: it kills qemu (SIGKILL) once the guest's console shows the run's
# start or its exit status.  What the guest had handed to its disk
# survives, as on a disk whose own cache is flushed; what its kernel still
# held in memory is lost.  A control of each file system, cut where the
# run would start, must find every old file.  The old files are written by
# this machine's kernel where it mounts the file system, as a user's files
# come from another machine: on btrfs that is what made the log replay the
# new names over empty files.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/vm.sh"

exe=$(realpath "$1")
shift
fss=("$@")
CUTS=${CUTS:-20}
EXITCUTS=${EXITCUTS:-5}
JOBS=${JOBS:-$(nproc)}

lack=$(vm_lacks)
if [[ -n $lack ]]; then
  echo "powercut: $lack" >&2
  exit 1
fi

work=$(mktemp -d /tmp/unctrlz-powercut.XXXXXX)
trap 'rm -rf "$work"' EXIT
export VM_INITRD=$work/base.cpio
vm_initrd "$VM_INITRD" "$exe"

# ---- The files: 50, of 40 B to 700 KB, their old and new bytes known ----
# Text comes from base64, which has no 0x1A; the bytes 0x1A are put in at
# known places, so that the new content is the old one without them.
data=$work/data
mkdir -p "$data/old" "$data/new"
text() { head -c "$1" /dev/urandom | base64 -w 76 | head -c "$1" || true; }
put() {  # NAME SIZE HOW: none | end1..3 | middle | through
  local name=$1 size=$2 how=$3
  text "$size" >"$data/new/$name"
  case $how in
    none) cp "$data/new/$name" "$data/old/$name" ;;
    end*) { cat "$data/new/$name"; head -c "${how#end}" /dev/zero | tr '\0' '\032'; } >"$data/old/$name" ;;
    middle)
      { head -c "$((size / 2))" "$data/new/$name"; printf '\032'; tail -c "+$((size / 2 + 1))" "$data/new/$name"; } >"$data/old/$name" ;;
    through)
      # A 0x1A after every 4,000 bytes.
      split -b 4000 "$data/new/$name" "$work/piece."
      for p in "$work"/piece.*; do cat "$p"; printf '\032'; done >"$data/old/$name"
      rm -f "$work"/piece.* ;;
  esac
}
sizes=(40 100 512 513 1000 4096 4097 9000 20000 65536 65537 100000 131072 131073 200000 300000 400000 500000 600000 700000)
i=0
for how in none none none none none none none end1 end2 end3 end1 end2 end3 end1 end2 end3 end1 end2 end3 \
  end1 end2 end3 end1 middle middle middle middle middle middle middle middle middle middle \
  through through through through through through through through through through \
  end1 end1 end1 end1 end1 end1 end1; do
  i=$((i + 1))
  put "$(printf 'F%02d.TXT' "$i")" "${sizes[$(( (i * 7) % ${#sizes[@]} ))]}" "$how"
done
(cd "$data/old" && md5sum -- *) | sort -k2 >"$data/old.sums"
(cd "$data/new" && md5sum -- *) | sort -k2 >"$data/new.sums"

# ---- The file systems ----
mkimg() {  # FS IMG
  truncate -s 512M "$2"
  case $1 in
    vfat) mkfs.vfat -F 32 "$2" >/dev/null ;;
    exfat) mkfs.exfat "$2" >/dev/null ;;
    ext4) mkfs.ext4 -q -F "$2" ;;
    xfs) mkfs.xfs -q -f "$2" ;;
    btrfs) mkfs.btrfs -q -f "$2" >/dev/null 2>&1 ;;
    f2fs) mkfs.f2fs -q -f "$2" >/dev/null ;;
  esac
}
mountopts() {
  case $1 in
    vfat) echo "-t vfat -o iocharset=utf8" ;;
    *) echo "-t $1" ;;
  esac
}
fsck_img() {  # FS IMG: 0 when clean
  case $1 in
    # A FAT that a crash left keeps its dirty bit (byte 65 of the boot
    # sector, which then differs from its backup) until a check clears it,
    # and FAT32's count of free clusters is a hint that a crash leaves
    # stale: neither says anything of the file system's state.  Anything
    # else does.
    vfat)
      local out rest
      out=$(fsck.vfat -n "$2" 2>&1) || true
      echo "$out"
      rest=$(grep -v -e '^fsck.fat ' -e '^There are differences between boot sector and its backup' \
        -e '^This is mostly harmless' -e '^  65:01/00$' -e '^  Not automatically fixing this' \
        -e '^Dirty bit is set' -e '^ Automatically removing dirty bit' -e '^Leaving filesystem unchanged' \
        -e '^Free cluster summary wrong' -e '^  Auto-correcting' \
        -e ' files, [0-9]*/[0-9]* clusters$' -e '^$' <<<"$out") || true
      [[ -z $rest ]] && return 0
      # FAT keeps no journal, and keeps its table twice: a cut while a
      # file is written leaves the clusters it took so far marked used by
      # no file, the file's entry with a length that its clusters do not
      # reach, or the two tables different.  Where no finding names a file
      # but the working file, that says nothing of our order of calls
      # (status 2, taken only for cuts in the middle of a run).  The check
      # names each file on a line of its own, from the root.
      awk '/^\// && $1 != "/utodc" && $1 !~ /^\/\.utodc\./ { bad = 1 } END { exit bad }' <<<"$rest" || return 1
      return 2 ;;
    # exFAT keeps no journal either; its check names each file that it
    # finds wrong on an ERROR line, from the root.  A file's entries may
    # span two sectors, and a cut between their writes leaves them with a
    # wrong checksum, which the check finds in their directory (`/:`)
    # under no name: a user's file would then be missing or damaged, which
    # the trial sees for itself.
    exfat)
      local out
      out=$(fsck.exfat -n "$2" 2>&1) && { echo "$out"; return 0; }
      echo "$out"
      grep -q '^ERROR: ' <<<"$out" || return 1
      grep '^ERROR: ' <<<"$out" | grep -qv -e '^ERROR: /utodc:' -e '^ERROR: /\.utodc\.' \
        -e '^ERROR: /: the checksum of a file is wrong' -e '^ERROR: /: unknown entry type' && return 1
      return 2 ;;
    ext4) e2fsck -f -n "$2" ;;
    xfs) xfs_repair -n -f "$2" ;;
    btrfs) btrfs check "$2" ;;
    f2fs) fsck.f2fs --dry-run "$2" ;;
  esac
}

# What a guest prints of the files in /mnt: one line each, "vm: file NAME
# SIZE MD5".
lister='for f in * .*; do case "$f" in .|..|lost+found) continue;; esac; [ -e "$f" ] || continue; echo "vm: file $f $(stat -c %s "$f") $(md5sum <"$f" | cut -c1-32)"; done'

# The old files on a fresh image, their stamps set, as a user brings them:
# written by another kernel (this machine's) where it mounts the file
# system, else by mtools (vfat), else by the guest itself before the run
# (then mounted once more), with `populate` in the guest's job.
fill() {  # FS IMG DIR: prints the guest's commands that populate, if any
  local fs=$1 img=$2 dir=$3
  case $fs in
    ext4 | xfs | btrfs)
      mkdir -p "$dir/m"
      mount -o loop "$img" "$dir/m"
      cp "$data"/old/* "$dir/m/"
      touch -d '2001-02-03 04:05:06' "$dir"/m/*
      umount "$dir/m" ;;
    vfat)
      mkdir -p "$dir/old"
      cp "$data"/old/* "$dir/old/"
      touch -d '2001-02-03 04:05:06' "$dir"/old/*
      mcopy -m -i "$img" "$dir"/old/* ::/ ;;
    *)
      mkdir -p "$dir/cut/data"
      cp "$data"/old/* "$dir/cut/data/"
      echo "cp /job/data/* /mnt/; touch -d '2001-02-03 04:05:06' /mnt/*; umount /mnt; mount $(mountopts "$fs") /dev/vda /mnt" ;;
  esac
}

# One trial: KIND is control, random or exit; prints one line of results.
# The host kills qemu: for a control as the run would start; for `exit` as
# soon as the console shows the run's exit status; for `random` at a random
# moment of the run's first CUTWITHIN microseconds (the run takes some
# 0.5 s in the guest).
trial() {
  local fs=$1 n=$2 kind=$3
  local t=$work/$fs.$n
  mkdir -p "$t/cut" "$t/check"
  mkimg "$fs" "$t/img"
  local populate
  populate=$(fill "$fs" "$t/img" "$t")
  local at="vm: exit" delay=0 run="unctrlz '*.TXT'"
  case $kind in
    control) at="vm: start"; run="sleep 60" ;;
    random) at="vm: start"; delay=$(( (RANDOM * 32768 + RANDOM) % ${CUTWITHIN:-1000000} )) ;;
  esac
  cat >"$t/cut/run.sh" <<JOB
mount $(mountopts "$fs") /dev/vda /mnt || { echo "vm: mount failed"; exit; }
$populate
sync
cd /mnt
echo "vm: start"
$run
echo "vm: exit \$?"
sleep 60
JOB
  # The second boot: what the replay left, then the next run.
  cat >"$t/check/run.sh" <<JOB
mount $(mountopts "$fs") /dev/vda /mnt || { echo "vm: mount failed"; exit; }
cd /mnt
$lister
cd /
umount /mnt
mount $(mountopts "$fs") /dev/vda /mnt || { echo "vm: mount failed"; exit; }
cd /mnt
echo "vm: after"
unctrlz '*.TXT'
echo "vm: next \$?"
$lister
cd /
umount /mnt || echo "vm: umount failed"
JOB
  local load=$fs
  [[ $fs == vfat ]] && load="vfat nls_cp437 nls_iso8859-1 nls_utf8"
  VM_LOAD=$load VM_KILL_AT=$at VM_KILL_AFTER=$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000))) \
    vm_boot "$t/cut.log" "$t/cut" 120 "$t/img" 2>/dev/null || true
  local clean=clean rc
  # Where there is no journal to replay, the state that the cut left is
  # checked as it is too.
  if [[ $fs == vfat || $fs == exfat ]]; then
    rc=0
    fsck_img "$fs" "$t/img" >"$t/fsck-cut.log" 2>&1 || rc=$?
    if ((rc == 2)); then clean=leaky; elif ((rc != 0)); then clean=unclean; fi
  fi
  VM_LOAD=$load vm_boot "$t/check.log" "$t/check" 120 "$t/img" || true
  rc=0
  fsck_img "$fs" "$t/img" >"$t/fsck.log" 2>&1 || rc=$?
  if ((rc == 2)) && [[ $clean != unclean ]]; then clean=leaky; elif ((rc != 0 && rc != 2)); then clean=unclean; fi
  # What the check found, where it fails the trial, so that a failure
  # says what it was.
  if [[ $clean == unclean ]]; then
    cat "$t"/fsck*.log | grep -v '^$' | head -60 | sed "s/^/fsck: $fs $n: /"
  fi
  # The results, from the two consoles.
  local exit
  exit=$(tr -d '\r' <"$t/cut.log" | grep -ao 'vm: exit .*' | sed -n 's/^vm: exit //p' | head -1)
  tr -d '\r' <"$t/check.log" | grep -ao 'vm: .*' | awk -v fs="$fs" -v n="$n" -v kind="$kind" -v rc="${exit:--}" -v clean="$clean" \
    -v oldsums="$data/old.sums" -v newsums="$data/new.sums" '
    BEGIN {
      while ((getline l < oldsums) > 0) { split(l, a, "  "); old[a[2]] = a[1]; names[a[2]] = 1 }
      while ((getline l < newsums) > 0) { split(l, a, "  "); new[a[2]] = a[1] }
      phase = 1
    }
    /^vm: after/ { phase = 2 }
    /^vm: next / { next_rc = $3 }
    /^vm: mount failed/ { mountfail = 1 }
    /^vm: file / {
      name = $3; size = $4; sum = $5
      if (phase == 1) seen1[name] = 1; else seen2[name] = 1
      if (!(name in names)) { if (phase == 1) left1++; else left2++; next }
      if (phase == 1) {
        # A file without 0x1A is both.
        if (sum == new[name]) nnew++
        if (sum == old[name]) nold++
        if (sum != new[name] && sum != old[name]) { if (size == 0) nempty++; else ndamaged++ }
      } else if (sum != new[name]) bad2++
    }
    END {
      for (name in names) { if (!(name in seen1)) nmissing++; if (!(name in seen2)) bad2++ }
      printf "%s %s %s exit=%s new=%d old=%d empty=%d damaged=%d missing=%d left=%d next=%s next_bad=%d next_left=%d fsck=%s%s\n",
        fs, n, kind, rc, nnew, nold, nempty, ndamaged, nmissing, left1, (next_rc == "" ? "-" : next_rc), bad2, left2, clean,
        (mountfail ? " mountfailed" : "")
    }'
  if [[ -n ${KEEP:-} ]]; then mkdir -p "$KEEP"; cp -r "$t" "$KEEP/"; fi
  rm -rf "$t"
}
export -f trial fill mkimg mountopts fsck_img vm_boot vm_depends vm_kver
export work data lister

# ---- The trials, JOBS at a time ----
{
  for fs in "${fss[@]}"; do
    echo "$fs 0 control"
    for ((k = 1; k <= EXITCUTS; k++)); do echo "$fs $k exit"; done
    for ((k = 1; k <= CUTS; k++)); do echo "$fs $((EXITCUTS + k)) random"; done
  done
} | xargs -P "$JOBS" -L 1 bash -c 'trial "$@"' _ | tee "$work/results"

# ---- Judged ----
status=0
for fs in "${fss[@]}"; do
  awk -v fs="$fs" '
    $1 != fs { next }
    { for (i = 4; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      kind = $3; trials++
      bad = ""
      if (v["empty"] + v["damaged"] + v["missing"] > 0) bad = bad " lost"
      if (kind == "control" && v["old"] != 50) bad = bad " control"
      if (v["exit"] == "0" && v["new"] != 50) bad = bad " not-new-after-exit-0"
      if (v["next"] != "0" || v["next_bad"] > 0 || v["next_left"] > 0) bad = bad " next-run"
      if (v["fsck"] == "leaky" && kind == "random") leaky++
      else if (v["fsck"] != "clean") bad = bad " fsck"
      if ($0 ~ /mountfailed/) bad = bad " mount"
      if (v["exit"] == "0") exit0++
      if (v["left"] > 0) leftover++
      empty += v["empty"]; damaged += v["damaged"]; missing += v["missing"]
      if (bad != "") { failed++; print "powercut: FAILED:" bad ": " $0 }
      if (v["exit"] == "0" && v["new"] == 50) allnew++
    }
    END {
      printf "powercut: %s: %d trials (%d cut after exit 0, all new in %d); empty %d, damaged %d, missing %d files; leftovers after the cut in %d, all finished by the next run; findings of the check on a file cut while written in %d; %d failed\n",
        fs, trials, exit0, allnew, empty, damaged, missing, leftover, leaky, failed
      exit failed > 0 || trials == 0
    }' "$work/results" || status=1
done
exit $status
