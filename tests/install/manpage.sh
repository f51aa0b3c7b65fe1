#!/usr/bin/env bash
# The configured manual page renders without a single warning, fits an
# 80-column terminal, and carries the project's version.
set -euo pipefail
page=$1 version=$2

command -v groff >/dev/null || { echo "groff is missing (package groff-base)"; exit 1; }

warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1) || { echo "$warnings"; exit 1; }
if [[ -n $warnings ]]; then
  echo "$warnings"
  exit 1
fi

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
