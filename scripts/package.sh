#!/usr/bin/env bash
# Builds the Debian package of Velnor Drive into the build folder (BUILD_DIR,
# default build/). VELNOR_CMAKE_ARGS reaches the configuration, e.g.
#   VELNOR_CMAKE_ARGS=-DVELNOR_SERVICE_ORIGIN=https://drive.example.org BUILD_DIR=build-drive bash scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
# shellcheck disable=SC2086
cmake -S . -B "$BUILD_DIR" -G Ninja ${VELNOR_CMAKE_ARGS:-}
# Only what the package holds or needs; the tests are not built.
cmake --build "$BUILD_DIR" -j "$(nproc)" --target velnor-drive velnor-on-demand-probe
(cd "$BUILD_DIR" && cpack --config CPackConfig.cmake)
ls "$BUILD_DIR"/velnor-drive_*.deb
