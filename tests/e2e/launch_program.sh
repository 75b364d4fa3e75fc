#!/usr/bin/env bash
# What WebKitWebDriver starts as "the browser": the real program, unchanged,
# with its output kept and its pid and exit code written down for the walk
# (the driver does not tell them). Run n writes $VELNOR_E2E_RUNS/pid.n and,
# when the program has ended, exit.n.
runs=${VELNOR_E2E_RUNS:?}
n=$(( $(cat "$runs/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$runs/count"
echo "=== run $n: $VELNOR_E2E_BINARY $*" >> "$runs/program.log"
"${VELNOR_E2E_BINARY:?}" "$@" >> "$runs/program.log" 2>&1 &
pid=$!
echo "$pid" > "$runs/pid.$n"
trap 'kill -TERM "$pid" 2>/dev/null' TERM INT
rc=0
wait "$pid" || rc=$?
# A trapped signal interrupts wait; wait again for the program's own end.
while kill -0 "$pid" 2>/dev/null; do
  rc=0
  wait "$pid" || rc=$?
done
echo "$rc" > "$runs/exit.$n"
exit "$rc"
