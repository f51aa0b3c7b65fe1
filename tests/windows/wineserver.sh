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

stop() {
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  rm -f "$pidfile"
  case $pid in ''|*[!0-9]*) return 0 ;; esac
  # Only the server that this script started: the name is checked too.
  case $(cat "/proc/$pid/comm" 2>/dev/null) in wineserver*) ;; *) return 0 ;; esac
  kill "$pid" 2>/dev/null || return 0
  i=0
  while kill -0 "$pid" 2>/dev/null; do
    i=$((i + 1))
    if [ "$i" -gt 300 ]; then
      echo "wineserver.sh: server $pid still there after 30 s" >&2
      return 1
    fi
    sleep 0.1
  done
}

case $what in
  start)
    stop
    mkdir -p "$prefix"
    setsid wineserver -f -p </dev/null >/dev/null 2>&1 &
    pid=$!
    echo "$pid" >"$pidfile"
    # Ready once it listens on its socket; a Wine program started before
    # that would start a server of its own, which would then win the lock.
    i=0
    until ls -l "/proc/$pid/fd" 2>/dev/null | grep -q 'socket:'; do
      i=$((i + 1))
      if ! kill -0 "$pid" 2>/dev/null || [ "$i" -gt 300 ]; then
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
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "wineserver.sh: the server ended during wineboot" >&2
      exit 1
    fi
    echo "wineserver $pid for $prefix"
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: wineserver.sh start|stop PREFIX" >&2
    exit 2
    ;;
esac
