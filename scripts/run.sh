#!/usr/bin/env bash
# Installs, builds and starts Velnor Drive against the local test service.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
if [[ -x "$BUILD_DIR/tools/velnor-test-service" ]]; then
  "$BUILD_DIR/tools/velnor-test-service" --port 8787 &
  service=$!
  trap 'kill $service 2>/dev/null; wait $service 2>/dev/null' EXIT
  # The service prints its origin and the seeded account to sign in with.
  for _ in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/8787) 2>/dev/null && break
    sleep 0.1
  done
fi
if [[ -x "$BUILD_DIR/velnor-drive" ]]; then
  "$BUILD_DIR/velnor-drive" "$@"
fi
