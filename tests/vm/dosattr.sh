#!/usr/bin/env bash
# Hidden and system files on a FAT stick, mounted by the kernel's own vfat
# driver (Debian's kernel, in a VM): `unctrlz '*.*'` rewrites the plain
# files and leaves a boot disk's IO.SYS and MSDOS.SYS, a folder's THUMBS.DB
# and a hidden file exactly as they were, and so does `unctrlz IO.SYS`
# (exit 1: no such file to be found).  The files it rewrites keep their
# read-only and archive attributes, which a new file would not have: it is
# made writable, with the archive attribute.  And names typed in another
# case than their files': on vfat, exfat and an ext4 directory that folds
# case, each file keeps its own name.
#
#   dosattr.sh EXE
#
# The image is made and read back on this machine with mtools.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/vm.sh"
exe=$(realpath "$1")

lack=$(vm_lacks)
command -v mattrib >/dev/null || lack="no mattrib (mtools)"
if [[ -n $lack ]]; then
  echo "dosattr: $lack" >&2
  exit 1
fi

work=$(mktemp -d /tmp/unctrlz-dosattr.XXXXXX)
trap 'rm -rf "$work"' EXIT
export VM_INITRD=$work/base.cpio
vm_initrd "$VM_INITRD" "$exe"

img=$work/fat.img
truncate -s 64M "$img"
mkfs.vfat -F 32 "$img" >/dev/null
# NAME ATTRIBUTES: each file holds its name and a 0x1A.
files=("IO.SYS +h +s" "MSDOS.SYS +h +s +r" "THUMBS.DB +h +s" "HIDDEN.TXT +h" "SYSTEM.TXT +s" "PLAIN.TXT" "ARCHIVE.TXT +a"
  "READONLY.TXT +r +a" "NOARCH.TXT -a" "RONOARCH.TXT +r -a")
for f in "${files[@]}"; do
  read -r name attrs <<<"$f"
  printf '%s\032' "$name" >"$work/$name"
  mcopy -i "$img" "$work/$name" "::$name"
  # shellcheck disable=SC2086
  [[ -z ${attrs:-} ]] || mattrib -i "$img" $attrs "::$name"
done
before=$(mattrib -i "$img" "::*")

mkdir -p "$work/job"
cat >"$work/job/run.sh" <<'JOB'
mount -t vfat -o iocharset=utf8 /dev/vda /mnt || { echo "vm: mount failed"; exit; }
cd /mnt
unctrlz '*.*'; echo "vm: all $?"
unctrlz IO.SYS; echo "vm: one $?"
cd /
umount /mnt
JOB
VM_LOAD="vfat nls_cp437 nls_iso8859-1 nls_utf8" vm_boot "$work/console.log" "$work/job" 120 "$img" || true
said() { tr -d '\r' <"$work/console.log" | grep -ao "vm: $1 .*" | head -1 | sed "s/^vm: $1 //"; }

status=0
fail() {
  echo "dosattr: FAILED: $*"
  status=1
}
grep -aq 'vm: mount failed' "$work/console.log" && fail "the guest could not mount the image"
[[ $(said all) == 0 ]] || fail "unctrlz '*.*' exit $(said all)"
[[ $(said one) == 1 ]] || fail "unctrlz IO.SYS exit $(said one)"
for f in "${files[@]}"; do
  read -r name attrs <<<"$f"
  now=$(mtype -i "$img" "::$name" | od -An -c | tr -s ' ')
  case $attrs in
    *+h* | *+s*) want=$(printf '%s\032' "$name" | od -An -c | tr -s ' ') ;;
    *) want=$(printf '%s' "$name" | od -An -c | tr -s ' ') ;;
  esac
  [[ $now == "$want" ]] || fail "$name holds$now"
done
# The attributes of every file are as they were.
after=$(mattrib -i "$img" "::*")
[[ $after == "$before" ]] || fail "attributes: before $(tr '\n' ' ' <<<"$before"), after $(tr '\n' ' ' <<<"$after")"
echo "dosattr: '*.*' exit $(said all), IO.SYS exit $(said one)"

# ---- A name typed in another case than its file's ----
# Each of vfat (with utf8, whose lookups tell case apart, and with
# iso8859-1, whose do not), exfat and a casefolded ext4 directory gets the
# same files, made in the guest; one is named alone, the others in one
# run, and every file keeps its own name.
case_kept() {
  local t=$work/case fs
  local all=(vfat_utf8 vfat_latin1 exfat ext4_casefold)
  mkdir -p "$t/job"
  for fs in "${all[@]}"; do truncate -s 64M "$t/$fs"; done
  mkfs.vfat -F 32 "$t/vfat_utf8" >/dev/null
  mkfs.vfat -F 32 "$t/vfat_latin1" >/dev/null
  mkfs.exfat "$t/exfat" >/dev/null
  mkfs.ext4 -q -F -O casefold "$t/ext4_casefold"
  cat >"$t/job/run.sh" <<'JOB'
# LABEL DEVICE TYPE OPTIONS
one() {
  mount -t "$3" $4 "$2" /mnt || { echo "vm: case $1 mount failed"; return; }
  d=/mnt
  if [ "$3" = ext4 ]; then
    d=/mnt/ci
    mkdir $d && chattr +F $d || echo "vm: case $1 chattr failed"
  fi
  cd $d && mkdir DOCS
  files="PHONES.TXT Mixed.Txt lower.txt SAME.TXT DOCS/LETTER.TXT"
  for f in $files; do printf '%s\r\n\032' "$f" >"$f"; done
  # Mounted again, as a stick is: nothing of the files in memory.
  cd /
  umount /mnt
  mount -t "$3" $4 "$2" /mnt
  cd $d
  unctrlz phones.txt 2>/tmp/err; a=$?
  unctrlz MIXED.TXT Lower.TXT SAME.TXT DOCS/letter.txt 2>>/tmp/err; b=$?
  echo "vm: case $1 exit $a $b"
  echo "vm: case $1 said $(echo $(cat /tmp/err))"
  echo "vm: case $1 names $(echo $(ls)) / $(echo $(ls DOCS))"
  echo "vm: case $1 left $(cat $files | tr -dc '\032' | wc -c)"
  cd /
  umount /mnt
}
one vfat_utf8 /dev/vda vfat "-o iocharset=utf8"
one vfat_latin1 /dev/vdb vfat "-o iocharset=iso8859-1"
one exfat /dev/vdc exfat ""
one ext4_casefold /dev/vdd ext4 ""
JOB
  vm_initrd "$t/case.cpio" "$exe" "$(command -v chattr)"
  VM_INITRD=$t/case.cpio VM_LOAD="vfat exfat ext4 nls_cp437 nls_iso8859-1 nls_utf8" \
    vm_boot "$t/console.log" "$t/job" 120 "${all[@]/#/$t/}" || true
  case_said() { tr -d '\r' <"$t/console.log" | grep -ao "vm: case $fs $1 .*" | head -1 | sed "s/^vm: case $fs $1 //"; }
  for fs in "${all[@]}"; do
    grep -aq "vm: case $fs mount failed" "$t/console.log" && fail "case: the guest could not mount $fs"
    grep -aq "vm: case $fs chattr failed" "$t/console.log" && fail "case: no casefolded directory on $fs"
    [[ $(case_said exit) == "0 0" ]] || fail "case: $fs exit $(case_said exit): $(case_said said)"
    [[ $(case_said names) == "DOCS Mixed.Txt PHONES.TXT SAME.TXT lower.txt / LETTER.TXT" ]] ||
      fail "case: $fs names $(case_said names)"
    [[ $(case_said left) == 0 ]] || fail "case: $fs has $(case_said left) bytes 0x1A left"
    echo "dosattr: case on $fs: exit $(case_said exit), names $(case_said names)"
  done
}
case_kept
exit $status
