#!/bin/sh
# The shipped program carries nothing of the tests' stand-ins for the
# system: no symbol of theirs, and a platform layer no bigger than the calls
# it makes need. Arguments: the program, the platform layer's library, the
# most text bytes that library may have ("any" in instrumented builds, whose
# code size says nothing of what ships).
set -eu
program=$1 layer=$2 most=$3
symbols=$(nm -C "$program")
test -n "$symbols" || { echo "nm gave no symbols for $program"; exit 1; }
found=$(printf '%s\n' "$symbols" | grep -E 'hook_|_hook\b|seam|os_capture|os_change|HEADER_FIELDS|header_field|CHANGE_' || true)
if [ -n "$found" ]; then
  echo "test-only symbols in $program:"
  echo "$found"
  exit 1
fi
[ "$most" = any ] && exit 0
text=$(size -t "$layer" | tail -n 1 | awk '{print $1}')
echo "platform layer text: $text bytes (at most $most)"
test "$text" -le "$most"
