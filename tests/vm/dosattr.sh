#!/usr/bin/env bash
# Hidden and system files on a FAT stick, mounted by the kernel's own vfat
# driver (Debian's kernel, in a VM): `unctrlz '*.*'` rewrites the plain
# files and leaves a boot disk's IO.SYS and MSDOS.SYS, a folder's THUMBS.DB
# and a hidden file exactly as they were, and so does `unctrlz IO.SYS`
# (exit 1: no such file to be found).  The files it rewrites keep their
# read-only and archive attributes, which a new file would not have: it is
# made writable, with the archive attribute.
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
exit $status
