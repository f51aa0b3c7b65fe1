#!/usr/bin/env bash
# The configured manual page renders without a single warning on every
# terminal device, fits an 80-column terminal, and carries the project's
# version.
set -euo pipefail
page=$1 version=$2

command -v groff >/dev/null || { echo "groff is missing (package groff-base)"; exit 1; }

# man renders for the terminal's character set: UTF-8, Latin-1 or plain
# ASCII, each with glyphs of its own.
for device in utf8 latin1 ascii; do
  warnings=$(groff -man -ww -z -T"$device" "$page" 2>&1) || { echo "-T$device: $warnings"; exit 1; }
  if [[ -n $warnings ]]; then
    echo "-T$device:"
    echo "$warnings"
    exit 1
  fi
done

# groff does not warn about lines that overflow in no-fill mode (examples).
wide=$(groff -man -Tascii -P-cbou "$page" | awk 'length > 78 { print FNR ": " $0 }')
if [[ -n $wide ]]; then
  echo "lines wider than 78 columns:"
  echo "$wide"
  exit 1
fi

th=$(grep -m1 '^\.TH ' "$page")
if [[ $th != *"\"unctrlz $version\""* ]]; then
  echo "the page does not carry version $version: $th"
  exit 1
fi
