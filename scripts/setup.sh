#!/usr/bin/env bash
# Installs everything the build and the tests need. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libsqlite3-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libspdlog-dev libcpp-httplib-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libdbusmenu-glib-dev libnotify-dev libxrandr-dev
  shared-mime-info media-types
  xvfb xauth dbus dbus-x11 gnome-keyring webkit2gtk-driver xdotool xclip openbox x11-xserver-utils
  python3 imagemagick
  fuse3 fusefat exfat-fuse dosfstools exfatprogs
  python3-gi gir1.2-glib-2.0 gir1.2-gtk-3.0 gir1.2-secret-1
  desktop-file-utils appstream lintian dpkg-dev file x11-utils
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# Node.js 20 with npm comes with the machine; Debian's own is too old for the page's tools.
if ! command -v npm >/dev/null; then
  echo "npm (Node.js 20) is required to build the page" >&2
  exit 1
fi

if [[ -f web/package.json ]]; then
  if [[ ! -d web/node_modules ]] || [[ web/package-lock.json -nt web/node_modules/.package-lock.json ]]; then
    (cd web && npm ci --no-audit --no-fund)
  fi
fi
