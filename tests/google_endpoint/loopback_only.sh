#!/bin/sh
# Runs the command in a network namespace with only loopback, so a client
# that tried to reach a real Google host would fail instead of leaving the
# machine. Where namespaces are unavailable the command runs as is (its
# hosts all point at 127.0.0.1) and says so.
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
echo "loopback_only.sh: no network namespace available; running without one" >&2
exec "$@"
