#!/bin/sh
# Writes cmake/script-runner.order: the sections of the functions that the script runner
# runs while it starts a context and prints one line, after the static initialisers, which
# the link places side by side (see
# plim_fast_start_tool in cmake/StaticLinking.cmake). Run it after changes to what a
# context start does, from a default build:
#
#   bench/startup_bench_order.sh [runner executable]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
runner=${1:-$root/build/default/tests/runner/script-runner}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'console.log(1)\n' > "$work/start.js"
valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/profile" "$runner" "$work/start.js" \
  > /dev/null 2> "$work/log" || { cat "$work/log" >&2; exit 1; }
# Every function that ran, by the section a function of that name has under
# -ffunction-sections; addresses without a name are left out. A complete constructor or
# destructor (C1, D1) is an alias of the base one (C2, D2), whose name the section takes,
# so both names are listed: a name that no section has is skipped by the linker.
order=$root/cmake/script-runner.order
echo '.text.startup*' > "$order"
sed -n 's/^c\{0,1\}fn=([0-9]*) //p' "$work/profile" | grep -v '^0x' | grep -v '^(below main)$' \
  | sed -e "s/'[0-9]*$//" -e 'p' -e 's/\([CD]\)1\([EI]\)/\12\2/g' | sort -u | sed 's/^/.text./' >> "$order"
wc -l < "$order"
