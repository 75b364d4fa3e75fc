#!/usr/bin/env bash
# Runs a command inside a private headless desktop: its own D-Bus session bus
# (nothing activated on demand), an Xvfb display and an unlocked gnome-keyring.
# Everything started here is stopped and reaped before this script returns.
#   scripts/with-desktop.sh COMMAND [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ "${VELNOR_DESKTOP_INNER:-}" != 1 ]]; then
  tmp=$(mktemp -d /tmp/velnor-desktop.XXXXXX)
  mkdir -p "$tmp/services"
  cat > "$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp</listen>
  <servicedir>$tmp/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  rc=0
  VELNOR_DESKTOP_INNER=1 VELNOR_DESKTOP_TMP="$tmp" \
    dbus-run-session --config-file="$tmp/bus.conf" -- "$0" "$@" || rc=$?
  rm -rf "$tmp"
  exit $rc
fi

tmp=$VELNOR_DESKTOP_TMP
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# A free display number.
display=99
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$display ]] && break; sleep 0.05; done
export DISPLAY=":$display"

mkdir -p "$tmp/keyring-home"
printf %s velnor-test | XDG_DATA_HOME="$tmp/keyring-home" HOME="$tmp/keyring-home" \
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$tmp/keyring.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2>/dev/null | grep -q true && break
  sleep 0.05
done

export WEBKIT_DISABLE_COMPOSITING_MODE=1
unset GTK_USE_PORTAL
rc=0
"$@" || rc=$?
exit $rc
