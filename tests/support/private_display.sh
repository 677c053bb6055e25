#!/bin/bash
# Runs a command on a virtual X display of its own (Xvfb) that only holders of a fresh
# cookie may open, without a session bus or accessibility bus. Xvfb picks a free display
# number itself (-displayfd), so any number of these can start side by side. The server
# reads its cookie from a wildcard entry, as the number is known only once it runs; the
# clients get an entry for that number as well (python-xlib reads no wildcard entries).
set -euo pipefail
dir=$(mktemp -d)
xvfb_pid=
cleanup() {
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

export XAUTHORITY="$dir/Xauthority"
touch "$XAUTHORITY"
cookie=$(mcookie)
# family "wild", no address, no display number, MIT-MAGIC-COOKIE-1, the cookie
echo "ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 $cookie" | xauth -q -f "$XAUTHORITY" nmerge -

# -noreset: by default the server resets each time its last client leaves, and a client that
# connects meanwhile cannot open the display. A test's short-lived clients (an xclip, an
# xprop) come and go while another starts, so the display keeps its one run from start to end.
exec 3< <(exec /usr/bin/Xvfb -displayfd 1 -auth "$XAUTHORITY" -nolisten tcp -noreset -screen 0 1280x800x24 \
  2>"$dir/xvfb.log")
xvfb_pid=$!
if ! read -r -t 60 number <&3; then
  echo "private_display: Xvfb did not start" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
exec 3<&-
xauth -q -f "$XAUTHORITY" add ":$number" MIT-MAGIC-COOKIE-1 "$cookie"

export DISPLAY=":$number" DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1
set +e
"$@"
