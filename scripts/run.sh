#!/usr/bin/env bash
# Installs, builds and starts Velnor Drive against the local test service.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
if [[ -x "$BUILD_DIR/tools/velnor-test-service" && ! -x "$BUILD_DIR/velnor-drive" ]]; then
  echo "The desktop program is not built yet; starting the local test service only."
fi
if [[ -x "$BUILD_DIR/tools/velnor-test-service" ]]; then
  "$BUILD_DIR/tools/velnor-test-service" --port 8787 &
  service=$!
  trap 'kill $service 2>/dev/null; wait $service 2>/dev/null' EXIT
fi
if [[ -x "$BUILD_DIR/velnor-drive" ]]; then
  "$BUILD_DIR/velnor-drive" "$@"
else
  echo "Built the sync engine and its tests; nothing to start yet."
fi
