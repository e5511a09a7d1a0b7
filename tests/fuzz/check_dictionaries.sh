#!/usr/bin/env bash
# Checks fuzzing dictionaries against the entry form libFuzzer reads (it refuses a whole
# dictionary, and so the whole run, over one line it cannot read):
#   check_dictionaries.sh <file.dict>...
# A line is blank, a comment (#...), or an optional name and one quoted entry, name="...": at
# least one byte between the quotes, each a printable ASCII character or blank, a backslash only
# in \\ , \" or \xHH (two hex digits). So "\r\n" is not read; "\x0d\x0a" is.
# Prints each bad line as <file>:<line>: <text>; exit status 1 when there is one.
set -uo pipefail
export LC_ALL=C
unit='[]	 !-[^-~]|\\[\\"]|\\x[0-9A-Fa-f][0-9A-Fa-f]'
entry="^[^\"]*\"(${unit})+\"[[:space:]]*\$"
bad=0
for file in "$@"; do
  n=0
  while IFS= read -r line || [[ -n "$line" ]]; do
    n=$((n + 1))
    [[ "$line" =~ ^[[:space:]]*$ || "$line" =~ ^[[:space:]]*# ]] && continue
    if ! [[ "$line" =~ $entry ]]; then
      echo "$file:$n: $line"
      bad=1
    fi
  done <"$file"
done
exit $bad
