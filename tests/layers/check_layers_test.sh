#!/usr/bin/env bash
# scripts/check-layers against the real tree (clean) and against scratch copies of it with one
# include planted each: an upward one, a sideways one and one from a folder the table does not
# name must each fail, naming the planted file and line; a table that goes round is refused.
#
#   tests/layers/check_layers_test.sh SOURCE_DIR
set -euo pipefail
top=$(cd "${1:?source dir}" && pwd)
check="$top/scripts/check-layers"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if ! out=$("$check" "$top" 2>&1); then
  fail "the real tree is not clean:"
  echo "$out"
fi

# file to plant in | include line | what the output must say besides file:line
cases=(
  'qorlibs/strings.h|#include "vantad/vanta.h"|goes up'
  'vantad/base/log.cpp|#include "vantad/net/probe_engine.h"|goes up'
  'vantad/scan/devscan.cpp|#include "vantad/detect/connections.h"|may not include vantad/detect/'
  'vantad/api/routes.cpp|#include "vantad/ops/operator_clients.h"|may not include vantad/ops/'
  'vantad/extra/new.cpp|#include "vantad/base/log.h"|vantad/extra/ has no line'
)
for c in "${cases[@]}"; do
  IFS='|' read -r file line says <<<"$c"
  copy="$scratch/tree"
  rm -rf "$copy"
  mkdir -p "$copy/scripts"
  cp -r "$top/qorlibs" "$top/vantad" "$top/include" "$copy/"
  cp "$top/scripts/layers.txt" "$copy/scripts/"
  mkdir -p "$(dirname "$copy/$file")"
  touch "$copy/$file"
  printf '%s\n' "$line" >>"$copy/$file"
  at=$(wc -l <"$copy/$file")
  rc=0
  out=$("$check" "$copy" 2>&1) || rc=$?
  if [ "$rc" -ne 1 ]; then
    fail "$file: exit $rc after planting '$line', expected 1"
  elif ! grep -qF "$file:$at: " <<<"$out"; then
    fail "$file: output does not name $file:$at: $out"
  elif ! grep -F "$file:$at: " <<<"$out" | grep -qF "$says"; then
    fail "$file:$at: output does not say '$says': $out"
  elif [ "$(grep -c ':[0-9]*: ' <<<"$out")" -ne 1 ]; then
    fail "$file: more than the planted include reported: $out"
  fi
done

# A table that itself goes round (base below the agent and the agent below base) is refused
# before any file is read.
copy="$scratch/tree"
rm -rf "$copy"
mkdir -p "$copy/scripts"
cp -r "$top/qorlibs" "$top/vantad" "$top/include" "$copy/"
sed 's#^vantad/base:.*#vantad/base: qorlibs vantad#' "$top/scripts/layers.txt" >"$copy/scripts/layers.txt"
rc=0
out=$("$check" "$copy" 2>&1) || rc=$?
if [ "$rc" -ne 2 ] || ! grep -q 'the table itself has a cycle' <<<"$out"; then
  fail "a table with a cycle: exit $rc, $out"
fi

[ "$failures" -eq 0 ] && echo "check-layers: all cases pass"
exit $((failures > 0))
