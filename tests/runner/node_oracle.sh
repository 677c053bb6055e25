#!/bin/sh
# Runs one script under script-runner and under Node.js 20 and compares standard output
# and exit code. Exits 77 (skipped) when Node.js 20 is not installed.
runner="$1"
script="$2"
version=$(node --version 2>/dev/null)
case "$version" in
  v20.*) ;;
  *) echo "skipped: node --version gives '${version:-nothing}', not v20"; exit 77 ;;
esac
ours=$("$runner" "$script"); ours_code=$?
theirs=$(node "$script"); theirs_code=$?
if [ "$ours" != "$theirs" ] || [ "$ours_code" != "$theirs_code" ]; then
  echo "script-runner (exit $ours_code):"; echo "$ours"
  echo "node $version (exit $theirs_code):"; echo "$theirs"
  exit 1
fi
echo "same output as node $version ($(printf '%s\n' "$ours" | wc -l) lines, exit $ours_code)"
