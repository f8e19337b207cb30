#!/usr/bin/env bash
# The test command; CI runs it through .ci/run. Installs what is missing, then
# runs these stages, side by side wherever one does not need another:
#   format           the tracked C and C++ sources against .clang-format
#                    (tools/check-format.sh)
#   normal-build, normal-ctest  the normal build and its whole suite
#   valgrind         api_tests and token_tests under memcheck, on the normal
#                    build (tools/valgrind.sh)
#   sanitize-build, sanitize-ctest  the same with ASan and UBSan
#   fuzz             the libFuzzer targets: replay, then fuzz (tools/fuzz.sh)
#   windows-compile  the Windows platform layer and the 32-bit cryptoki
#                    layout, compiled with mingw
#   windows          the 32-bit DLL cross-built, checked and its flows run
#                    under Wine (tests/windows/run-wine-flows.sh);
#                    PEXLOR_SKIP_WINDOWS=1 skips it for quick local runs, CI
#                    never does
# Each stage writes its output to build/logs/<stage>.log. A failing stage
# fails the command and its whole log is shown; the others run to their end
# and are summarised. Last comes each stage's wall and CPU time.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc 2>/dev/null || echo 4)"
LOGS="$ROOT/build/logs"
COMMAND_START="$EPOCHREALTIME"

"$ROOT/tools/install-deps.sh"

rm -rf "$LOGS"
mkdir -p "$LOGS"

# For the sanitized programs of the sanitize and fuzz builds.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$ROOT/tools/lsan-thirdparty.supp:print_suppressions=0"

# "m:ss" of a number of seconds.
mmss() { awk -v s="$1" 'BEGIN { s = int(s + 0.5); printf "%d:%02d", s / 60, s % 60 }'; }
# The CPU seconds (user and system) of the ended children, from the output
# of "times", which must run in the shell whose children count.
children_cpu() { awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, t, "m"); s += t[1] * 60 + t[2] } print s }'; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }

# Runs one stage: its output goes to build/logs/NAME.log, and "status start
# end cpu" to build/logs/NAME.result; the CPU time is that of every process
# of the stage. COMMAND is a program, or a function that joins its steps with
# && (set -e does not hold in it).
#   stage NAME COMMAND...
stage() {
  local name="$1"; shift
  local start="$EPOCHREALTIME" status=0 end cpu
  echo "==> [$name] started"
  (
    "$@" >"$LOGS/$name.log" 2>&1
    status=$?
    end="$EPOCHREALTIME"
    times >"$LOGS/$name.times"
    echo "$status $start $end $(children_cpu <"$LOGS/$name.times")" >"$LOGS/$name.result"
    exit "$status"
  ) || status=$?
  read -r _ _ end cpu <"$LOGS/$name.result"
  echo "==> [$name] $([ "$status" -eq 0 ] && echo passed || echo FAILED) after $(mmss "$(elapsed "$start" "$end")")"
  return "$status"
}

build() { # build folder name, cmake options
  local dir="$ROOT/build/$1"; shift
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null &&
    cmake --build "$dir" -j "$JOBS"
}
run_ctest() { # build folder name
  cd "$ROOT/build/$1" && ctest --output-on-failure -j "$JOBS" --timeout 600
}

# The lanes run side by side; each runs its stages in turn and stops at the
# first that fails.
normal_lane() {
  stage normal-build build normal || return
  # What needs the normal build and nothing else, side by side.
  local pids=() pid status=0
  stage normal-ctest run_ctest normal & pids+=($!)
  stage valgrind "$ROOT/tools/valgrind.sh" "$ROOT/build/normal" & pids+=($!)
  for pid in "${pids[@]}"; do
    wait "$pid" || status=1
  done
  return "$status"
}
sanitize_lane() {
  stage sanitize-build build sanitize -DPEXLOR_SANITIZE=ON || return
  stage sanitize-ctest run_ctest sanitize
}

# The fuzzers fuzz for a fixed time, so they come first; the lanes bounded
# by their work alone run niced and take what the fuzzers leave.
niced() { renice -n 10 -p "$BASHPID" >/dev/null && "$@"; }

lanes=()
stage fuzz "$ROOT/tools/fuzz.sh" & lanes+=($!)
niced stage format "$ROOT/tools/check-format.sh" & lanes+=($!)
niced normal_lane & lanes+=($!)
niced sanitize_lane & lanes+=($!)
niced stage windows-compile "$ROOT/tools/check-windows-compile.sh" & lanes+=($!)
if [ "${PEXLOR_SKIP_WINDOWS:-0}" != 1 ]; then
  niced stage windows "$ROOT/tests/windows/run-wine-flows.sh" & lanes+=($!)
else
  echo "==> [windows] skipped (PEXLOR_SKIP_WINDOWS=1)"
fi

failed=0
for lane in "${lanes[@]}"; do
  wait "$lane" || failed=1
done

# The stages in the order they started: a summary of each that passed, the
# whole log of each that failed, then the times.
mapfile -t results < <(for result in "$LOGS"/*.result; do
  [ -e "$result" ] && echo "$(cut -d' ' -f2 "$result") $(basename "$result" .result)"
done | sort -n | cut -d' ' -f2)
for name in "${results[@]}"; do
  read -r status _ <"$LOGS/$name.result"
  if [ "$status" -eq 0 ]; then
    echo "---- [$name] passed; summary of build/logs/$name.log"
    grep -E '^==> |tests passed|executions in|checks passed' "$LOGS/$name.log" || true
  else
    failed=1
    echo "---- [$name] FAILED (exit $status); build/logs/$name.log:"
    cat "$LOGS/$name.log"
  fi
done

echo "==> stage times (wall, CPU as user + system of the stage's processes)"
times >"$LOGS/command.times"
total_cpu="$(children_cpu <"$LOGS/command.times")"
for name in "${results[@]}"; do
  read -r status start end cpu <"$LOGS/$name.result"
  printf '    %-16s %-7s wall %6s   CPU %6s\n' "$name" "$([ "$status" -eq 0 ] && echo passed || echo FAILED)" \
    "$(mmss "$(elapsed "$start" "$end")")" "$(mmss "$cpu")"
done
printf '    %-16s %-7s wall %6s   CPU %6s   (%s processors)\n' "whole command" "" \
  "$(mmss "$(elapsed "$COMMAND_START" "$EPOCHREALTIME")")" "$(mmss "$total_cpu")" "$JOBS"

if [ "$failed" -ne 0 ]; then
  echo "==> FAILED" >&2
  exit 1
fi
echo "==> all stages passed"
