# Samba on a port of its own of this machine's 127.0.0.1, with a share
# `dos` of the folder $share, and smbnetfs mounted on $mnt, where the
# share is $dos; sourced by the scripts that use them, after they made
# $work, a fresh folder of their own:
#
#   work=$(mktemp -d)
#   trap 'if declare -F stop_smbd >/dev/null; then stop_smbnetfs; stop_smbd; fi; rm -rf "$work"' EXIT
#   source tests/fuse/share.sh
#
# Needs root (smbd, a FUSE mount, the share's files owned by root).
PATH=$PATH:/usr/sbin:/sbin
for p in smbd smbpasswd smbnetfs fusermount; do
  if ! command -v "$p" >/dev/null; then
    echo "smbnetfs: no $p (.ci/packages: samba, smbnetfs, fuse3)" >&2
    exit 1
  fi
done

# The caller names `work`, its own fresh folder, and removes it at its
# exit after stop_smbnetfs and stop_smbd.
share=$work/share
mnt=$work/mnt
mkdir -p "$share" "$mnt" "$work/samba" "$work/home/.smb"
smbpid=
nfpid=

# Stops every process of the session that setsid gave the one started as
# `$1` (smbd and the processes it forks, smbnetfs and its helpers, which
# hold the server's connections), and waits until they are gone.
stop_session() {
  local sid=$1 i
  [[ -n $sid ]] || return 0
  pkill -KILL -s "$sid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    pgrep -s "$sid" >/dev/null || return 0
    sleep 0.1
  done
}
stop_smbd() {
  stop_session "$smbpid"
  smbpid=
}
stop_smbnetfs() {
  stop_session "$nfpid"
  nfpid=
  fusermount -u -z "$mnt" 2>/dev/null || true
}

# ---- Samba, on a port of its own, with a user and password made here ----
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
  echo "smbnetfs: smbd did not start" >&2
  cat "$work/samba/out" >&2
  exit 1
}
start_smbd

# ---- smbnetfs, with its configuration in a home of its own ----
# The client library reads ~/.smb/smb.conf; the server's port is given in
# the host's name, as smbnetfs lets a user do.  smbnetfs reads no password
# from a file that others may read.
cat >"$work/home/.smb/smb.conf" <<CONF
[global]
  client min protocol = SMB2
  disable netbios = yes
CONF
cat >"$work/home/.smb/smbnetfs.conf" <<CONF
log_file "$work/smbnetfs.log"
smbnetfs_debug 2
smb_query_browsers "false"
use_libsecret "false"
auth "127.0.0.1" "root" "$pass"
CONF
chmod 600 "$work/home/.smb/smb.conf" "$work/home/.smb/smbnetfs.conf"
dos=$mnt/127.0.0.1:$port/dos
# Waits until the share answers through the mount, in its folder `$1`
# where one is named: 0, or 1 after 30 s.  After a helper process that it
# lost, smbnetfs fails every call to that server for a few seconds.
answers() {
  local i
  for ((i = 0; i < 300; i++)); do
    ls "$dos/${1:-}" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
start_smbnetfs() {
  HOME=$work/home setsid smbnetfs "$mnt" -f -o "config=$work/home/.smb/smbnetfs.conf" \
    </dev/null >>"$work/smbnetfs.out" 2>&1 &
  nfpid=$!
  if ! answers; then
    echo "smbnetfs: the share does not answer through smbnetfs" >&2
    tail -20 "$work/smbnetfs.out" "$work/smbnetfs.log" >&2
    exit 1
  fi
}
start_smbnetfs

