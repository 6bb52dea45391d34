#!/bin/sh
# Runs a command beside a private Secret Service: a session bus of its own
# (dbus-run-session) with a fresh, unlocked keyring under a temporary home.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/run"
chmod 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
export QUILLMOOR_TEST_SECRET_SERVICE=1
exec dbus-run-session -- sh -c 'printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' sh "$@"
