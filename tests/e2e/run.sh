#!/usr/bin/env bash
# End-to-end walk of the real program inside the desktop that
# scripts/with-desktop.sh provides. Builds nothing: it uses the program and the
# test service of $BUILD_DIR (default build). The test service listens on
# 127.0.0.1:8787, the origin the default build talks to, so that port must be
# free. Ends with "e2e: N passed, N failed".
#   E2E_SKIP="step,step"  steps left out of the walk (listed as skipped)
set -uo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
skip=${E2E_SKIP-}
exec /usr/bin/python3 -B tests/e2e/walk.py --build-dir "$BUILD_DIR" --skip "$skip" "$@"
