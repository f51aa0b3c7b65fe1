#!/usr/bin/env bash
# samples/demo on the built program: exit 0; in the directory it leaves,
# the files that 'DOCS/*.TXT' takes hold the sample's bytes without 0x1A,
# the others the sample's bytes; the samples themselves keep their 0x1A;
# without a directory of its own, it leaves nothing behind.
set -euo pipefail
samples=$1 exe=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

status=0
"$samples/demo" "$exe" "$work/out" >"$work/log" 2>&1 || status=$?
if (( status != 0 )) || ! grep -qx 'exit status 0' "$work/log"; then
    cat "$work/log"
    fail "demo exited $status"
fi

has1a() { [[ $(tr -cd '\032' <"$1" | wc -c) -gt 0 ]]; }

# file          taken  sample holds 0x1A
while read -r file taken with1a; do
    sample=$samples/DOCS/$file out=$work/out/DOCS/$file
    if [[ $with1a == yes ]]; then has1a "$sample" || fail "$file: the sample holds no 0x1A"
    else ! has1a "$sample" || fail "$file: the sample holds 0x1A"; fi
    if [[ $taken == yes ]]; then
        cmp -s "$out" <(tr -d '\032' <"$sample") || fail "$file: not the sample without 0x1A"
    else
        cmp -s "$out" "$sample" || fail "$file: changed, though the pattern does not take it"
    fi
done <<'TABLE'
LETTER.TXT      yes yes
PHONES.TXT      yes yes
todo.txt        yes no
.notes.TXT      no  yes
OLD/MEMO.TXT    no  yes
TABLE

expected=$(cd "$samples/DOCS" && find . | LC_ALL=C sort)
got=$(cd "$work/out/DOCS" && find . | LC_ALL=C sort)
[[ $got == "$expected" ]] || fail "entries after the demo: $got"

mkdir "$work/tmp"
TMPDIR=$work/tmp "$samples/demo" "$exe" >/dev/null 2>&1 || fail "demo in a scratch directory failed"
[[ -z $(ls -A "$work/tmp") ]] || fail "demo left $(ls -A "$work/tmp") behind"
