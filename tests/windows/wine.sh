#!/bin/sh
# Runs a Windows program under Wine, for the tests of the Windows build:
# CTest's emulator for the cross-built test programs, and the wrapper by
# which the black-box suite starts unctrlz.exe.  The prefix is the build's
# own, named by WINEPREFIX, where the fixture keeps a Wine server running.
# A UTF-8 locale, so that Wine hands the arguments over as they are.
: "${WINEPREFIX:?wine.sh: WINEPREFIX must name the build's Wine prefix}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG--all}"
export LANG=C.UTF-8
unset LC_ALL
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES-mscoree,mshtml=}"
exec wine "$@"
