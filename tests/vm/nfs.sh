#!/usr/bin/env bash
# An NFS 4.2 export through the kernel's own client (Debian's kernel, in a
# VM), served by the kernel's own server in the same guest over its
# loopback: files are rewritten in place, or left whole with exit 1, and
# never lost; a file that another program holds open (which the client
# keeps under a name of its own, `.nfs...`, once it is renamed over), kills
# in the middle of a run, and a server that stops for a while lose nothing
# either, and the next run finishes the job.
#
#   nfs.sh EXE
#
# The guest checks the files and prints one line per finding.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/vm.sh"
exe=$(realpath "$1")

lack=$(vm_lacks)
for p in rpc.nfsd rpc.mountd exportfs mount.nfs; do
  command -v "$p" >/dev/null || PATH=$PATH:/usr/sbin:/sbin
  command -v "$p" >/dev/null || lack="no $p (nfs-kernel-server)"
done
if [[ -n $lack ]]; then
  echo "nfs: $lack" >&2
  exit 1
fi

work=$(mktemp -d /tmp/unctrlz-nfs.XXXXXX)
trap '[[ -z ${KEEP:-} ]] || cp -r "$work" "$KEEP"; rm -rf "$work"' EXIT
export VM_INITRD=$work/base.cpio
vm_initrd "$VM_INITRD" "$exe" "$(command -v rpc.nfsd)" "$(command -v rpc.mountd)" \
  "$(command -v exportfs)" "$(command -v mount.nfs)"

job=$work/job
mkdir -p "$job"
# What the RPC library and the server's tools read.
cp /etc/netconfig /etc/services /etc/protocols "$job/"
kills=${KILLS:-6}
{
  echo "kills=$kills"
  cat <<'JOB'
cp /job/netconfig /job/services /job/protocols /etc/
echo "127.0.0.1 localhost" >/etc/hosts
ip link set lo up
mkdir -p /srv /var/lib/nfs/v4recovery /run /proc/fs/nfsd
mount -t tmpfs -o size=64m tmpfs /srv
mount -t nfsd nfsd /proc/fs/nfsd
# The shortest grace period after the server starts, during which it
# answers no new open.
echo 10 >/proc/fs/nfsd/nfsv4leasetime
echo 10 >/proc/fs/nfsd/nfsv4gracetime
echo "/srv 127.0.0.1(rw,sync,no_root_squash,no_subtree_check,fsid=0)" >/etc/exports
: >/var/lib/nfs/etab
exportfs -ra || echo "vm: exportfs failed"
rpc.mountd -N 3 --no-udp || echo "vm: mountd failed"
rpc.nfsd -N 3 --no-udp 4 || echo "vm: nfsd failed"
mount.nfs 127.0.0.1:/ /mnt -n -o vers=4.2,hard,timeo=10 || { echo "vm: mount failed"; exit; }
cd /mnt

new='LINE ONE\r\nLINE TWO\r\n'
want=$(printf "$new" | md5sum | cut -c1-32)
mkfile() {  # NAME HOW: none | end | middle | empty
  case $2 in
    none) printf 'LINE ONE\r\nLINE TWO\r\n' >"$1" ;;
    end) printf 'LINE ONE\r\nLINE TWO\r\n\032' >"$1" ;;
    middle) printf 'LINE ONE\r\n\032LINE TWO\r\n\032\032' >"$1" ;;
    empty) : >"$1" ;;
  esac
  touch -d '2001-02-03 04:05:06' "$1"
}
fresh() { rm -rf /mnt/* /mnt/.[!.]* 2>/dev/null; sync; }
# Sixty files with a 0x1A at the end, made on the server's side, as by
# another machine: the server then lends the client none of them for a
# while (no delegation).
sixty() {
  rm -rf /srv/* /srv/.[!.]* 2>/dev/null
  i=1
  while [ $i -le 60 ]; do
    printf 'LINE ONE\r\nLINE TWO\r\n\032' >"/srv/F$i.TXT"
    touch -d '2001-02-03 04:05:06' "/srv/F$i.TXT"
    i=$((i + 1))
  done
  sync
}
# Every file new (or empty) with its stamp, and nothing else in the
# export: one line "vm: CASE bad WHAT" per finding.  Read through the
# client, whose cache may hold what a program of the guest wrote for a
# while after its close (the server lent it the file), and after a sync.
allnew() {
  sync
  for f in /mnt/F*.TXT; do
    [ -s "$f" ] || continue
    [ "$(md5sum <"$f" | cut -c1-32)" = "$want" ] || echo "vm: $1 bad $(basename "$f") not new"
    [ "$(stat -c %Y "$f")" = "$(date -d '2001-02-03 04:05:06' +%s)" ] || echo "vm: $1 bad $(basename "$f") stamp moved"
  done
  ls -A /mnt | grep -v '^F[0-9]*\.TXT$' | sed "s/^/vm: $1 bad left /"
}
# Each of the files named old or new in full, or its new bytes in a copy
# that the run kept under a working name: nothing lost.
nothinglost() {
  c=$1
  shift
  sync
  for f in "$@"; do
    if [ -e "/mnt/$f" ]; then
      [ "$(tr -d '\032' <"/mnt/$f" | md5sum | cut -c1-32)" = "$want" ] || echo "vm: $c bad $f damaged"
    else
      kept=0
      for w in /mnt/.utodc.*; do
        [ -e "$w" ] && [ "$(md5sum <"$w" | cut -c1-32)" = "$want" ] && kept=1
      done
      [ $kept = 1 ] || echo "vm: $c bad $f lost"
    fi
  done
}
names() { i=1; while [ $i -le 60 ]; do echo "F$i.TXT"; i=$((i + 1)); done; }

# ---- The table: one file by name, then a pattern over several ----
fresh
mkfile F1.TXT end; mkfile F2.TXT middle; mkfile F3.TXT none; mkfile F4.TXT empty; mkfile F5.TXT end
unctrlz F1.TXT; echo "vm: table one $?"
unctrlz '*.TXT'; echo "vm: table all $?"
allnew table

# ---- Another program holds the file open for reading ----
fresh
mkfile F1.TXT end
sleep 5 <F1.TXT &
holder=$!
sleep 1
unctrlz F1.TXT; echo "vm: held exit $?"
nothinglost held F1.TXT
wait $holder
# The client lets go of the old file under its own name once the last
# holder closed it.
sleep 1
unctrlz F1.TXT; echo "vm: held next $?"
allnew held

# ---- Kills at many moments of a run over 60 files ----
k=1
while [ $k -le $kills ]; do
  sixty
  unctrlz '*.TXT' & pid=$!
  usleep $(( ($(od -An -N2 -tu2 /dev/urandom) % 1500) * 1000 ))
  kill -9 $pid
  wait $pid
  nothinglost kill$k $(names)
  ls -A /mnt | grep -v '^F[0-9]*\.TXT$' | sed "s/^/vm: kill$k leftby /"
  unctrlz '*.TXT'; echo "vm: kill$k next $?"
  allnew kill$k
  k=$((k + 1))
done

# ---- The server stops for 5 s in the middle of a run, and comes back ----
sixty
echo "vm: stop start"
unctrlz '*.TXT' & pid=$!
usleep 300000
rpc.nfsd 0
sleep 5
rpc.nfsd -N 3 --no-udp 4
wait $pid
echo "vm: stop exit $?"
nothinglost stop $(names)
unctrlz '*.TXT'; echo "vm: stop next $?"
allnew stop

cd /
umount /mnt
echo "vm: done"
JOB
} >"$job/run.sh"

load="nfsd nfsv4"
VM_LOAD=$load vm_boot "$work/console.log" "$job" 600 || true
tr -d '\r' <"$work/console.log" | grep -ao 'vm: .*' >"$work/said" || true

status=0
fail() {
  echo "nfs: FAILED: $*"
  status=1
}
said() { sed -n "s/^vm: $1 //p" "$work/said" | head -1; }
for what in exportfs mountd nfsd mount; do
  if grep -q "^vm: $what failed" "$work/said"; then
    fail "the guest's $what failed"
    tail -40 "$work/console.log"
  fi
done
grep -q '^vm: done' "$work/said" || fail "the guest did not finish: $(tail -5 "$work/console.log" | tr '\n' ' ')"
[[ $(said "table one") == 0 ]] || fail "table: unctrlz F1.TXT exit $(said "table one")"
[[ $(said "table all") == 0 ]] || fail "table: unctrlz '*.TXT' exit $(said "table all")"
[[ $(said "held next") == 0 ]] || fail "held: the next run exit $(said "held next")"
for ((k = 1; k <= kills; k++)); do
  [[ $(said "kill$k next") == 0 ]] || fail "kill $k: the next run exit $(said "kill$k next")"
  echo "nfs: kill $k: left by the kill: $(sed -n "s/^vm: kill$k leftby //p" "$work/said" | tr '\n' ' ')"
done
[[ $(said "stop next") == 0 ]] || fail "server stopped: the next run exit $(said "stop next")"
while read -r line; do fail "$line"; done < <(grep ' bad ' "$work/said" | sed 's/^vm: //')
echo "nfs: table: exit $(said "table one"), $(said "table all"); held open: exit $(said "held exit"), then $(said "held next"); server stopped: exit $(said "stop exit"), then $(said "stop next")"
exit $status
