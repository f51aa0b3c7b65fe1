#!/usr/bin/env bash
# An SMB share through smbnetfs (FUSE), served by Samba on this machine's
# 127.0.0.1: files are rewritten in place, with the stamp that smbnetfs
# keeps (whole seconds), and nothing is left behind; a kill in the middle
# of a run, and smbnetfs or the server stopped in the middle of one, lose
# nothing, and the next run, once they are back, finishes the job.
#
#   smbnetfs.sh EXE
#
# The share is a folder of this machine: the files are made and checked
# there directly, as by the server's side.  Needs root (see share.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$(realpath "$1")
work=$(mktemp -d /tmp/unctrlz-smbnetfs.XXXXXX)
trap 'if declare -F stop_smbd >/dev/null; then stop_smbnetfs; stop_smbd; fi
  [[ -z ${KEEP:-} ]] || cp -r "$work" "$KEEP"; rm -rf "$work"' EXIT
# A signal ends the script through its exit, which stops the servers.
trap 'exit 1' INT TERM HUP PIPE
source "$here/share.sh"
status=0
fail() {
  echo "smbnetfs: FAILED: $*"
  status=1
}

# ---- Files with known old and new bytes, in a fresh folder per case ----
stamp='2001-02-03 04:05:06.5'
want_stamp=$(date -d '2001-02-03 04:05:06' +%s)  # whole seconds through SMB
# Makes the folder `$1` of the share afresh, then files in it: NAME:HOW,
# HOW one of none, end, middle, empty, big (300 KiB, a 0x1A at 200 KiB and
# at the end).  The new bytes of each file are kept beside the share.
fresh() {
  dir=$1
  shift
  rm -rf "${share:?}/$dir" "$work/want/$dir"
  mkdir -p "$share/$dir" "$work/want/$dir"
  local spec name f
  for spec in "$@"; do
    name=${spec%%:*}
    f=$share/$dir/$name
    case ${spec#*:} in
      none) printf 'LINE ONE\r\nLINE TWO\r\n' >"$f" ;;
      end) printf 'LINE ONE\r\nLINE TWO\r\n\032' >"$f" ;;
      middle) printf 'LINE ONE\r\n\032LINE TWO\r\n\032\032' >"$f" ;;
      empty) : >"$f" ;;
      big) { head -c 204800 /dev/zero | tr '\0' 'A'; printf '\032'; head -c 102400 /dev/zero | tr '\0' 'B'; printf '\032'; } >"$f" ;;
    esac
    touch -d "$stamp" "$f"
    tr -d '\032' <"$f" >"$work/want/$dir/$name"
  done
}
# Whether the file `$2` of the folder `$1` has its new bytes and its stamp.
isnew() {
  local f=$share/$1/$2
  [[ -e $f ]] || { echo "$2 missing"; return 1; }
  cmp -s "$f" "$work/want/$1/$2" || { echo "$2 not new"; return 1; }
  [[ $(stat -c %Y "$f") == "$want_stamp" ]] || { echo "$2 stamp moved to $(stat -c %y "$f")"; return 1; }
}
# Every file of the folder `$1` old or new in full, or its new bytes in a
# copy that the run kept under its working name: nothing lost.
nothinglost() {
  local dir=$1 w name lost=0 kept
  for w in "$work/want/$dir"/*; do
    name=${w##*/}
    if [[ -e $share/$dir/$name ]]; then
      cmp -s <(tr -d '\032' <"$share/$dir/$name") "$w" || { echo "$name damaged"; lost=1; }
    else
      kept=0
      for f in "$share/$dir"/.utodc.*; do
        [[ -e $f ]] && cmp -s "$f" "$w" && kept=1
      done
      ((kept)) || { echo "$name lost"; lost=1; }
    fi
  done
  return $lost
}
# Whether a copy was kept for a file of the folder `$1` whose name is gone.
keptalone() {
  local w
  for w in "$work/want/$1"/*; do [[ -e $share/$1/${w##*/} ]] || return 0; done
  return 1
}
# What the folder `$1` holds besides the files made in it.
leftovers() {
  (cd "$share/$1" && ls -A | while read -r n; do [[ -e $work/want/$1/$n ]] || echo "$n"; done)
}
# Runs the program in the folder `$1` of the share, through the mount,
# with the arguments that follow; its error output goes to the log.
run() {
  local dir=$1
  shift
  (cd "$dos/$dir" && exec "$exe" "$@") 2>>"$work/runs.log"
}
sixty() {
  local i specs=()
  for ((i = 1; i <= 60; i++)); do specs+=("F$i.TXT:end"); done
  fresh "$1" "${specs[@]}"
}

# ---- The table: one file by name, then a pattern over several ----
fresh table F1.TXT:end F2.TXT:middle F3.TXT:none F4.TXT:empty F5.TXT:end BIG.TXT:big
rc=0
run table F1.TXT || rc=$?
[[ $rc == 0 ]] || fail "table: unctrlz F1.TXT exit $rc"
rc=0
run table '*.TXT' || rc=$?
[[ $rc == 0 ]] || fail "table: unctrlz '*.TXT' exit $rc"
for f in F1.TXT F2.TXT F3.TXT F4.TXT F5.TXT BIG.TXT; do
  why=$(isnew table "$f") || fail "table: $why"
done
[[ -z $(leftovers table) ]] || fail "table: left behind: $(leftovers table | tr '\n' ' ')"
echo "smbnetfs: table: done"

# ---- A kill right after the copy took the file's name: the file has its
# new bytes and its stamp already ----
# strace holds the run for 10 s once its rename has returned; the kill
# comes as soon as the share shows the new file.
fresh renamed F1.TXT:end
(cd "$dos/renamed" && exec strace -qq -o /dev/null -e trace=renameat,renameat2,rename \
  -e inject=renameat,renameat2,rename:delay_exit=10000000 "$exe" F1.TXT) 2>>"$work/runs.log" &
tracer=$!
for ((i = 0; i < 200; i++)); do
  cmp -s "$share/renamed/F1.TXT" "$work/want/renamed/F1.TXT" && break
  sleep 0.05
done
tracee=$(pgrep -P "$tracer" || true)
[[ -n $tracee ]] && kill -KILL "$tracee"
wait "$tracer" || true
why=$(isnew renamed F1.TXT) || fail "killed after the rename: $why"
echo "smbnetfs: killed after the rename: done"

# ---- Another program opens the file to write it while it is copied:
# the file is left as it was, and so is the folder ----
# strace holds the run for 5 s once it wrote the copy; the writer comes as
# soon as the share shows the copy.  (smbnetfs refuses the writer, while
# the run holds the file open, with an I/O error, and loses its helper
# process with it.)
fresh writer F1.TXT:end
cp "$share/writer/F1.TXT" "$work/writer.old"
(cd "$dos/writer" && exec strace -qq -o /dev/null -e trace=write \
  -e inject=write:delay_exit=5000000:when=1 "$exe" F1.TXT) 2>>"$work/runs.log" &
tracer=$!
for ((i = 0; i < 100; i++)); do
  [[ -n $(leftovers writer) ]] && break
  sleep 0.05
done
[[ -n $(leftovers writer) ]] || fail "writer: the run made no copy"
(: >>"$dos/writer/F1.TXT") 2>/dev/null || true
rc=0
wait "$tracer" || rc=$?
[[ $rc == 1 ]] || fail "writer: exit $rc"
cmp -s "$share/writer/F1.TXT" "$work/writer.old" || fail "writer: the file changed"
[[ -z $(leftovers writer) ]] || fail "writer: left behind: $(leftovers writer | tr '\n' ' ')"
echo "smbnetfs: a writer while the file is copied: exit $rc"
answers writer || fail "writer: the share did not answer again"

# ---- Kills at many moments of a run over 60 files ----
kills=${KILLS:-4}
for ((k = 1; k <= kills; k++)); do
  sixty "kill$k"
  delay=$((RANDOM % 1000))
  (cd "$dos/kill$k" && exec "$exe" '*.TXT') 2>>"$work/runs.log" &
  pid=$!
  sleep "$(printf '0.%03d' "$delay")"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" || true
  left=$(leftovers "kill$k" | tr '\n' ' ')
  why=$(nothinglost "kill$k") || fail "kill $k: $why"
  rc=0
  run "kill$k" '*.TXT' || rc=$?
  [[ $rc == 0 ]] || fail "kill $k: the next run exit $rc"
  for ((i = 1; i <= 60; i++)); do
    why=$(isnew "kill$k" "F$i.TXT") || fail "kill $k: $why"
  done
  [[ -z $(leftovers "kill$k") ]] || fail "kill $k: left behind: $(leftovers "kill$k" | tr '\n' ' ')"
  echo "smbnetfs: kill $k after $delay ms: left by the kill: $left"
done

# ---- smbnetfs, then the server, stopped in the middle of a run: the run
# ends, losing nothing, and the next one after they are back finishes ----
for what in smbnetfs smbd; do
  sixty "$what"
  (cd "$dos/$what" && exec "$exe" '*.TXT') 2>>"$work/runs.log" &
  pid=$!
  sleep 0.3
  "stop_$what"
  rc=0
  wait "$pid" || rc=$?
  why=$(nothinglost "$what") || fail "$what stopped: $why"
  "start_$what"
  answers || fail "$what stopped: the share did not answer again"
  next=0
  run "$what" '*.TXT' || next=$?
  # Unless a copy had to be kept for a file whose name was lost with the
  # server (its client library removes a name before it renames a file
  # over it), the next run finishes the job.
  if ! keptalone "$what"; then
    [[ $next == 0 ]] || fail "$what stopped: the next run exit $next"
    for ((i = 1; i <= 60; i++)); do
      why=$(isnew "$what" "F$i.TXT") || fail "$what stopped: $why"
    done
    [[ -z $(leftovers "$what") ]] || fail "$what stopped: left behind: $(leftovers "$what" | tr '\n' ' ')"
  fi
  echo "smbnetfs: $what stopped: exit $rc, then $next; left: $(leftovers "$what" | tr '\n' ' ')"
done

if ((status != 0)); then
  echo "smbnetfs: the runs' error output:"
  tail -20 "$work/runs.log"
fi
exit $status
