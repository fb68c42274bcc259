#!/usr/bin/env bash
# The folders' direction holds in the tree, and the check that keeps it
# does catch an include against it: a copy of the engine's folder with an
# upward include and a Qt header planted must fail, naming both.
set -euo pipefail
ROOT=$1
CHECK="$ROOT/scripts/check-layers"

python3 "$CHECK" "$ROOT"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/transfer" "$work/manager"
printf '#include "platform/Text.h"\n#include <string>\n' > "$work/transfer/Clean.cpp"
python3 "$CHECK" "$work"
printf '#include "settings/Settings.h"\n#include <QString>\n' > "$work/transfer/Planted.cpp"
printf '#include "startup/LaunchSequence.h"\n' > "$work/manager/Upward.cpp"
if out=$(python3 "$CHECK" "$work"); then
  echo "the check passed a tree with planted includes"
  exit 1
fi
for expected in "transfer/Planted.cpp:1: transfer/ must not include settings/Settings.h" \
                "transfer/Planted.cpp:2: transfer/Planted.cpp must stay free of Qt (QString)" \
                "manager/Upward.cpp:1: manager/ must not include startup/LaunchSequence.h"; do
  grep -qF "$expected" <<<"$out" || { echo "missing: $expected"; echo "$out"; exit 1; }
done
