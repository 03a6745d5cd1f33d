#!/usr/bin/env bash
# engine/base/generated/text_tables.inc is what scripts/gen/text_tables.py writes: the tables
# were regenerated after the generator changed and nobody edited them by hand. The tables
# follow the CPython that runs the generator, so a different CPython shows up here first.
# A copy with one value changed must fail the same comparison.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tables="$root/engine/base/generated/text_tables.inc"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$root/scripts/gen/text_tables.py" > "$work/fresh.inc"

if ! diff -u "$tables" "$work/fresh.inc" > "$work/diff"; then
  head -40 "$work/diff"
  echo "text_tables.inc differs from its generator:"
  echo "  python3 scripts/gen/text_tables.py > engine/base/generated/text_tables.inc"
  exit 1
fi

sed '0,/{0x9, 0xD}/s//{0x9, 0xC}/' "$tables" > "$work/edited.inc"
if cmp -s "$work/edited.inc" "$tables" || diff -q "$work/edited.inc" "$work/fresh.inc" > /dev/null; then
  echo "a hand-edited table was not told apart from the generated one"
  exit 1
fi
echo "text tables: as generated"
