#!/bin/sh
# wineserver.sh start|stop PREFIX: the Wine server of the Windows build's
# tests.  Started once before them, in the foreground of a process of its
# own that holds none of CTest's pipes, it serves every Wine program of
# the tests (each would otherwise start one and wait for it to end), and
# is stopped by its process id afterwards.  The prefix is made on the
# first start and kept in the build tree.
set -eu
what=$1
prefix=$2
pidfile=$prefix.server
export WINEPREFIX="$prefix"
export WINEDEBUG="${WINEDEBUG--all}"
export LANG=C.UTF-8
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES-mscoree,mshtml=}"

# The Windows processes of this prefix (services.exe, explorer.exe and the
# like, which Wine starts for its programs): each process whose
# environment names the prefix, this script aside.  They do not end with
# the server, and would stay behind.
programs() {
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" != $$ ] || continue
    case $(cat "$p/comm" 2>/dev/null) in *.exe|wine*) ;; *) continue ;; esac
    { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" && echo "${p#/proc/}"
  done
  return 0
}

# Whether process $1 still runs (an ended one that its parent has not yet
# reaped does not).
running() {
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Waits until none of the processes named is left: 0, or 1 after 30 s.
gone() {
  i=0
  for p in "$@"; do
    while running "$p"; do
      i=$((i + 1))
      if [ "$i" -gt 300 ]; then
        echo "wineserver.sh: process $p still there after 30 s" >&2
        return 1
      fi
      sleep 0.1
    done
  done
}

stop() {
  [ -f "$pidfile" ] || return 0
  server=$(cat "$pidfile")
  rm -f "$pidfile"
  case $server in ''|*[!0-9]*) return 0 ;; esac
  # Only the server that this script started: the name is checked too.
  case $(cat "/proc/$server/comm" 2>/dev/null) in wineserver*) ;; *) return 0 ;; esac
  others=$(programs | grep -vx "$server" || true)
  # shellcheck disable=SC2086
  [ -z "$others" ] || kill -KILL $others 2>/dev/null || true
  # shellcheck disable=SC2086
  gone $others || return 1
  kill "$server" 2>/dev/null || return 0
  gone "$server"
}

case $what in
  start)
    stop
    mkdir -p "$prefix"
    setsid wineserver -f -p </dev/null >/dev/null 2>&1 &
    server=$!
    echo "$server" >"$pidfile"
    # Ready once it listens on its socket; a Wine program started before
    # that would start a server of its own, which would then win the lock.
    i=0
    until ls -l "/proc/$server/fd" 2>/dev/null | grep -q 'socket:'; do
      i=$((i + 1))
      if ! running "$server" || [ "$i" -gt 300 ]; then
        echo "wineserver.sh: the server did not come up" >&2
        stop
        exit 1
      fi
      sleep 0.1
    done
    # The prefix is made (or brought up to date) once, here.
    wineboot -i </dev/null >"$prefix.boot.log" 2>&1 || {
      cat "$prefix.boot.log" >&2
      stop
      exit 1
    }
    if ! running "$server"; then
      echo "wineserver.sh: the server ended during wineboot" >&2
      exit 1
    fi
    # Wine shows a Linux file whose name begins with a dot as hidden;
    # Windows hides a file by its attribute alone.
    wine reg add 'HKCU\Software\Wine' /v ShowDotFiles /d Y /f </dev/null >>"$prefix.boot.log" 2>&1 || {
      cat "$prefix.boot.log" >&2
      stop
      exit 1
    }
    echo "wineserver $server for $prefix"
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: wineserver.sh start|stop PREFIX" >&2
    exit 2
    ;;
esac
