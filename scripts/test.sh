#!/usr/bin/env bash
# Installs, builds and runs every test: the C++ suites (CTest, inside a private
# headless desktop) and the page's suite (Vitest). Ends with one line
# "N passed, N failed" over all runners; exits non-zero when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR

bash scripts/setup.sh || { echo "setup failed"; echo "0 passed, 1 failed"; exit 1; }
bash scripts/build.sh || { echo "build failed"; echo "0 passed, 1 failed"; exit 1; }

passed=0; failed=0; rc=0

# Adds a CTest log's "N tests passed/failed" to the totals.
count_ctest() {
  local log=$1 line f t
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  if [[ -n "$line" ]]; then
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + t - f)); failed=$((failed + f))
  elif grep -q 'No tests were found' "$log"; then
    :
  else
    failed=$((failed + 1)); rc=1
  fi
}

ctest_log="$BUILD_DIR/ctest.log"
scripts/with-desktop.sh ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-} 2>&1 | tee "$ctest_log"
[[ ${PIPESTATUS[0]} -eq 0 ]] || rc=1
count_ctest "$ctest_log"

# The C++ tests once more with AddressSanitizer and UndefinedBehaviorSanitizer.
# Our code is instrumented, GTK and WebKit are not; a use after free, an
# overflow or undefined behaviour in ours fails the test that reaches it.
# VELNOR_ASAN=0 leaves this run out.
if [[ ${VELNOR_ASAN:-1} != 0 ]]; then
  ASAN_DIR=${ASAN_BUILD_DIR:-build-asan}
  # No vptr checks: our instrumented copies of the standard library's inline
  # functions also serve WebKit's objects, whose types UBSan cannot see.
  sanitize="-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
  asan_log="$ASAN_DIR/ctest.log"
  mkdir -p "$ASAN_DIR"
  if { [[ -f "$ASAN_DIR/build.ninja" ]] || cmake -S . -B "$ASAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
         "-DCMAKE_C_FLAGS=$sanitize" "-DCMAKE_CXX_FLAGS=$sanitize" \
         "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" ${VELNOR_CMAKE_ARGS:-}; } &&
     cmake --build "$ASAN_DIR" -j "$(nproc)"; then
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0" \
    LSAN_OPTIONS="suppressions=$PWD/tests/support/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      scripts/with-desktop.sh ctest --test-dir "$ASAN_DIR" --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-} 2>&1 | tee "$asan_log"
    [[ ${PIPESTATUS[0]} -eq 0 ]] || rc=1
    count_ctest "$asan_log"
  else
    echo "sanitizer build failed"
    failed=$((failed + 1)); rc=1
  fi
fi

if [[ -f web/package.json ]]; then
  report="$PWD/$BUILD_DIR/vitest.json"
  rm -f "$report"
  (cd web && npx vitest run --reporter=default --reporter=json --outputFile="$report") || rc=1
  if [[ -f "$report" ]]; then
    read -r p f < <(node -e 'const r=require(process.argv[1]);console.log(r.numPassedTests, r.numFailedTests)' "$report")
    passed=$((passed + p)); failed=$((failed + f))
  else
    failed=$((failed + 1)); rc=1
  fi
fi

if [[ -x tests/e2e/run.sh ]]; then
  e2e_log="$BUILD_DIR/e2e.log"
  scripts/with-desktop.sh tests/e2e/run.sh 2>&1 | tee "$e2e_log"
  [[ ${PIPESTATUS[0]} -eq 0 ]] || rc=1
  line=$(grep -E '^e2e: [0-9]+ passed, [0-9]+ failed' "$e2e_log" | tail -1 || true)
  if [[ -n "$line" ]]; then
    p=$(sed -E 's/^e2e: ([0-9]+) passed.*/\1/' <<<"$line"); f=$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")
    passed=$((passed + p)); failed=$((failed + f))
  else
    failed=$((failed + 1)); rc=1
  fi
fi

echo "$passed passed, $failed failed"
[[ $rc -eq 0 && $failed -eq 0 ]]
