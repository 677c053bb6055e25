#!/bin/sh
# Runs a command with a home folder of its own and the XDG folders below it, removed when it
# ends, so that nothing a test starts (the program's crash and data folders, the web view's
# caches, the toolkit's settings, a tool's log) writes into the user's own folders, and no
# state left there by the user's programs reaches the test. What the user database says of
# the user is left as it is.
set -eu
dir=$(mktemp -d "${TMPDIR:-/tmp}/plim-test-home.XXXXXX")
trap 'rm -rf "$dir"' EXIT
trap 'exit 143' TERM INT
export HOME="$dir" XDG_CACHE_HOME="$dir/.cache" XDG_CONFIG_HOME="$dir/.config" XDG_DATA_HOME="$dir/.local/share" \
  XDG_STATE_HOME="$dir/.local/state"
set +e
"$@"
exit $?
