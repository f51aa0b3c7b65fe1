#!/usr/bin/env bash
# An SMB share through the kernel's own client (Debian's kernel, in a VM),
# served by Samba on this machine's 127.0.0.1: files are rewritten in
# place, or left whole with exit 1, and never lost; a kill in the middle of
# a run, a file that another program holds open, and a server that goes
# away in the middle of a run lose nothing either; a file named in another
# case than its own keeps its name.
#
#   cifs.sh EXE
#
# The share is a folder of this machine, so the host compares its files
# directly.  Needs root (smbd, and the share's files owned by root).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/vm.sh"
exe=$(realpath "$1")

lack=$(vm_lacks)
command -v smbd >/dev/null || lack="no smbd (samba)"
if [[ -n $lack ]]; then
  echo "cifs: $lack" >&2
  exit 1
fi

work=$(mktemp -d /tmp/unctrlz-cifs.XXXXXX)
smbpid=
# Stops every smbd of the share, the one that serves the guest's connection
# too (they share the session that setsid gave the first), and waits until
# they are gone; the pid file names one that the watcher below started.
stop_smbd() {
  local sid i
  for sid in $smbpid $(cat "$work/samba/smbd.pid" 2>/dev/null || true); do
    pkill -KILL -s "$sid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
      pgrep -s "$sid" >/dev/null || break
      sleep 0.1
    done
  done
  smbpid=
  rm -f "$work/samba/smbd.pid"
}
trap 'stop_smbd; [[ -z ${KEEP:-} ]] || cp -r "$work" "$KEEP"; rm -rf "$work"' EXIT
export VM_INITRD=$work/base.cpio
vm_initrd "$VM_INITRD" "$exe"

# ---- Samba, on a port of its own, with a user and password made here ----
share=$work/share
mkdir -p "$share" "$work/samba"
port=$((20000 + RANDOM % 20000))
pass=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
cat >"$work/smb.conf" <<CONF
[global]
  server role = standalone server
  smb ports = $port
  interfaces = 127.0.0.1
  bind interfaces only = yes
  disable netbios = yes
  load printers = no
  printcap name = /dev/null
  private dir = $work/samba
  lock directory = $work/samba
  state directory = $work/samba
  cache directory = $work/samba
  pid directory = $work/samba
  ncalrpc dir = $work/samba/ncalrpc
  log file = $work/samba/log
  passdb backend = tdbsam:$work/samba/passdb.tdb
  server min protocol = SMB2
[dos]
  path = $share
  read only = no
  force user = root
CONF
printf '%s\n%s\n' "$pass" "$pass" | smbpasswd -c "$work/smb.conf" -s -a root >/dev/null
start_smbd() {
  # In a session of its own: smbd signals its whole process group as it ends.
  setsid smbd -s "$work/smb.conf" --foreground --no-process-group </dev/null >>"$work/samba/out" 2>&1 &
  smbpid=$!
  local i
  for ((i = 0; i < 100; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "cifs: smbd did not start" >&2
  cat "$work/samba/out" >&2
  exit 1
}
start_smbd

net="ip link set lo up; ip link set eth0 up; ip addr add 10.0.2.15/24 dev eth0; ip route add default via 10.0.2.2"
mnt="$net; mount -t cifs //10.0.2.2/dos /mnt -o vers=3.0,port=$port,username=root,password=$pass,soft,echo_interval=2,actimeo=0"
load="virtio_net cifs cmac ccm gcm ghash-generic sha512_generic ecb des_generic ctr"
status=0
fail() {
  echo "cifs: FAILED: $*"
  status=1
}

# ---- Files with known old and new bytes ----
mkfile() {  # NAME HOW: none | end | middle | empty
  local name=$1
  case $2 in
    none) printf 'LINE ONE\r\nLINE TWO\r\n' >"$share/$name" ;;
    end) printf 'LINE ONE\r\nLINE TWO\r\n\032' >"$share/$name" ;;
    middle) printf 'LINE ONE\r\n\032LINE TWO\r\n\032\032' >"$share/$name" ;;
    empty) : >"$share/$name" ;;
  esac
  touch -d '2001-02-03 04:05:06' "$share/$name"
}
newbytes='LINE ONE\r\nLINE TWO\r\n'
# Checks that the file named is new (or empty where it was), with its
# stamp.
isnew() {
  local f=$1
  [[ -e $share/$f ]] || { echo "$f missing"; return 1; }
  local want
  want=$(printf "$newbytes" | md5sum)
  [[ $(stat -c %s "$share/$f") == 0 ]] && return 0
  [[ $(md5sum <"$share/$f") == "$want" ]] || { echo "$f not new"; return 1; }
  [[ $(stat -c %Y "$share/$f") == $(date -d '2001-02-03 04:05:06' +%s) ]] || { echo "$f stamp moved"; return 1; }
}
# Every file old or new in full, or its new bytes in a copy that the run
# kept under its working name: nothing lost.
nothinglost() {
  local f w lost=0 want kept
  want=$(printf "$newbytes" | md5sum)
  for f in "$@"; do
    if [[ -e $share/$f ]]; then
      case $(tr -d '\032' <"$share/$f" | md5sum) in
        "$want") ;;
        *) echo "$f damaged"; lost=1 ;;
      esac
    else
      kept=0
      for w in "$share"/.utodc.*; do
        [[ -e $w && $(md5sum <"$w") == "$want" ]] && kept=1
      done
      if ((!kept)); then
        echo "$f lost"
        lost=1
      fi
    fi
  done
  return $lost
}
# Whether a copy was kept for a file whose name is gone.
keptalone() {
  local f
  for f in "$@"; do [[ -e $share/$f ]] || return 0; done
  return 1
}
leftovers() { (cd "$share" && ls -A | grep -v '^F[0-9]*\.TXT$' || true); }

guest() {  # LOG, then the job's commands on stdin, run in /mnt
  local job=$work/job
  rm -rf "$job"
  mkdir -p "$job"
  { echo "$mnt || { echo 'vm: mount failed'; exit; }"; echo "cd /mnt"; cat; echo "cd /"; echo "umount /mnt"; } >"$job/run.sh"
  # The console of this boot alone.
  : >"$1"
  VM_LOAD=$load vm_boot "$1" "$job" 300 || true
  if grep -aq 'vm: mount failed' "$1"; then
    fail "the guest could not mount the share"
    tr -d '\r' <"$1" | tail -20
  fi
}
said() { tr -d '\r' <"$1" | grep -ao "vm: $2 .*" | head -1 | sed "s/^vm: $2 //" || true; }

# ---- The table: one file by name, then a pattern over several ----
find "${share:?}" -mindepth 1 -delete
mkfile F1.TXT end
mkfile F2.TXT middle
mkfile F3.TXT none
mkfile F4.TXT empty
mkfile F5.TXT end
guest "$work/table.log" <<'JOB'
unctrlz F1.TXT; echo "vm: one $?"
unctrlz '*.TXT'; echo "vm: all $?"
JOB
[[ $(said "$work/table.log" one) == 0 ]] || fail "table: unctrlz F1.TXT exit $(said "$work/table.log" one)"
[[ $(said "$work/table.log" all) == 0 ]] || fail "table: unctrlz '*.TXT' exit $(said "$work/table.log" all)"
for f in F1.TXT F2.TXT F3.TXT F4.TXT F5.TXT; do
  why=$(isnew "$f") || fail "table: $why"
done
[[ -z $(leftovers) ]] || fail "table: left behind: $(leftovers)"
echo "cifs: table: done"

# ---- Names typed in another case than their files': Samba finds them
# regardless of case, and each file keeps its own name ----
find "${share:?}" -mindepth 1 -delete
mkdir "$share/DOCS"
casefiles=(PHONES.TXT Mixed.Txt lower.txt SAME.TXT DOCS/LETTER.TXT)
for f in "${casefiles[@]}"; do mkfile "$f" end; done
guest "$work/case.log" <<'JOB'
unctrlz phones.txt; echo "vm: case $?"
unctrlz MIXED.TXT Lower.TXT SAME.TXT docs/letter.txt; echo "vm: cases $?"
JOB
[[ $(said "$work/case.log" case) == 0 ]] || fail "case: unctrlz phones.txt exit $(said "$work/case.log" case)"
[[ $(said "$work/case.log" cases) == 0 ]] || fail "case: unctrlz MIXED.TXT ... exit $(said "$work/case.log" cases)"
for f in "${casefiles[@]}"; do
  why=$(isnew "$f") || fail "case: $why"
done
casenames="$(cd "$share" && echo $(LC_ALL=C ls -A)) / $(cd "$share/DOCS" && echo $(LC_ALL=C ls -A))"
[[ $casenames == "DOCS Mixed.Txt PHONES.TXT SAME.TXT lower.txt / LETTER.TXT" ]] || fail "case: names $casenames"
echo "cifs: case: names $casenames"

# ---- Another program of the guest holds the file open for reading ----
find "${share:?}" -mindepth 1 -delete
mkfile F1.TXT end
guest "$work/held.log" <<'JOB'
sleep 20 <F1.TXT &
sleep 1
unctrlz F1.TXT; echo "vm: held $?"
kill $!
JOB
why=$(nothinglost F1.TXT) || fail "held: $why"
rc=$(said "$work/held.log" held)
if [[ $rc == 0 ]]; then
  why=$(isnew F1.TXT) || fail "held: exit 0, but $why"
fi
echo "cifs: held open: exit $rc, left: $(leftovers | tr '\n' ' ')"

# ---- Kills at many moments of a run over 60 files ----
# A fresh share of 60 files with a 0x1A at the end, named in `names`.
sixty() {
  find "${share:?}" -mindepth 1 -delete
  names=()
  local i
  for ((i = 1; i <= 60; i++)); do
    mkfile "F$i.TXT" end
    names+=("F$i.TXT")
  done
}
kills=${KILLS:-6}
for ((k = 1; k <= kills; k++)); do
  sixty
  delay=$(( (RANDOM % 2000) * 1000 ))
  guest "$work/kill.log" <<JOB
unctrlz '*.TXT' & pid=\$!
usleep $delay
kill -9 \$pid
wait \$pid
echo "vm: killed \$?"
ls -A | grep -v '^F[0-9]*\.TXT\$' | sed 's/^/vm: left /'
unctrlz '*.TXT'; echo "vm: next \$?"
JOB
  # The next run finishes what the killed one left.
  next=$(said "$work/kill.log" next)
  [[ $next == 0 ]] || fail "kill $k: the next run exit ${next:-none}"
  for f in "${names[@]}"; do
    why=$(isnew "$f") || fail "kill $k: $why"
  done
  [[ -z $(leftovers) ]] || fail "kill $k: left behind: $(leftovers)"
  echo "cifs: kill $k after $((delay / 1000)) ms: left by the kill: $(tr -d '\r' <"$work/kill.log" | sed -n 's/^vm: left //p' | tr '\n' ' ')"
done

# ---- The server goes away in the middle of a run for 5 s, and comes
# back: the run ends, losing nothing, and the next one finishes ----
sixty
job=$work/gone
rm -rf "$job"
mkdir -p "$job"
cat >"$job/run.sh" <<JOB
$mnt || { echo 'vm: mount failed'; exit; }
cd /mnt
echo "vm: start"
unctrlz '*.TXT'; echo "vm: gone \$?"
unctrlz '*.TXT'; echo "vm: back \$?"
cd /
umount /mnt
JOB
( while ! grep -aq 'vm: start' "$work/gone.log" 2>/dev/null; do sleep 0.01; done
  sleep 0.3
  stop_smbd
  sleep 5
  start_smbd
  sleep 600 ) &
watcher=$!
: >"$work/gone.log"
VM_LOAD=$load vm_boot "$work/gone.log" "$job" 300 || true
kill "$watcher" 2>/dev/null || true
why=$(nothinglost "${names[@]}") || fail "server gone: $why"
gone=$(said "$work/gone.log" gone)
back=$(said "$work/gone.log" back)
[[ -n $gone ]] || fail "server gone: the run did not end"
# Once the server is back, the next run finishes the job, unless a copy
# had to be kept for a file whose name the lost server took.
if [[ $back != 0 ]] && ! keptalone "${names[@]}"; then fail "server gone: the next run exit ${back:-none}"; fi
echo "cifs: server gone: exit $gone, then $back; left: $(leftovers | tr '\n' ' ')"

exit $status
