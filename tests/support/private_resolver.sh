#!/bin/sh
# Runs a command where the system resolver can reach nothing but loopback: in network and
# mount namespaces of its own, /etc/resolv.conf names a dnsmasq on 127.0.0.1 that answers
# "no such name" for everything the hosts file does not hold. Lookups that miss then fail
# the way a real resolver fails them, and no query leaves the machine.
# Exits 77 (skipped) where the namespaces cannot be made.
set -e
if [ "${PLIM_PRIVATE_RESOLVER:-}" != inside ]; then
  if ! unshare -n -m true 2>/dev/null; then
    echo "skipped: cannot make network namespaces for a private resolver"
    exit 77
  fi
  PLIM_PRIVATE_RESOLVER=inside exec unshare -n -m "$0" "$@"
fi

ip link set lo up
dir=$(mktemp -d)
trap 'kill "$(cat "$dir/pid" 2>/dev/null)" 2>/dev/null; rm -rf "$dir"' EXIT
printf 'nameserver 127.0.0.1\n' >"$dir/resolv.conf"
mount --bind "$dir/resolv.conf" /etc/resolv.conf
# dnsmasq returns once its socket is bound, so the first lookup already finds it.
dnsmasq --conf-file=/dev/null --port=53 --listen-address=127.0.0.1 --bind-interfaces --no-resolv --no-hosts \
  --address=/#/ --pid-file="$dir/pid" --user=root
"$@"
