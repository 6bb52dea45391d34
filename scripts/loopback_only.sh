#!/bin/sh
# Runs a command in a network namespace of its own whose only interface is
# loopback, as on a machine without a network: two programs on one host must
# still reach each other there. Where no such namespace can be made the
# command is skipped (status 77), but under CI=true that is a failure.
set -eu
unable() {
    echo "cannot make a network namespace with only loopback: $1" >&2
    if [ "${CI:-}" = "true" ]; then exit 1; fi
    exit 77
}
command -v unshare >/dev/null 2>&1 || unable "unshare (util-linux) is missing"
command -v ip >/dev/null 2>&1 || unable "ip (iproute2) is missing"
if [ "$(id -u)" = 0 ]; then
    enter="unshare --net"
else
    enter="unshare --user --map-root-user --net"
fi
# Inside: loopback up, and nothing but loopback, before the command runs.
inside='ip link set lo up || exit 90
[ "$(ip -o link show | wc -l)" = 1 ] || { ip -o link show >&2; exit 91; }
exec "$@"'
set +e
$enter sh -c "$inside" sh "$@"
status=$?
set -e
case $status in
    90) unable "loopback could not be brought up" ;;
    91) unable "the namespace holds other interfaces" ;;
esac
# unshare itself refused (no namespaces here).
if [ $status = 1 ] && ! $enter true 2>/dev/null; then unable "$enter is refused"; fi
exit $status
