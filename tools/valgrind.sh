#!/usr/bin/env bash
# Runs the end-to-end tests once under valgrind's memcheck: api_tests (the
# built library loaded by path and driven through its exports, on SoftHSM2
# and on tpm2-pkcs11 over a software TPM) and token_tests (the processor on
# SoftHSM2 tokens). Fails on any memory error and on any definitely lost
# block; the only reports it ignores are leaks of third-party code alone,
# listed in tools/valgrind-thirdparty.supp.
#
#   tools/valgrind.sh [BUILD_DIR]
#
# BUILD_DIR (default build/valgrind) is configured, when it is new, as a
# RelWithDebInfo build without sanitizers, and its test programs are brought
# up to date; an existing one, such as the normal build of tools/test.sh, is
# reused as it is.
#
# Every test runs once. One shard per processor (PEXLOR_VALGRIND_SHARDS sets
# another number) runs side by side with the others; the shards take batches
# of tests, dearest first, from one queue. The cost of a test is its memcheck
# seconds listed in tools/valgrind-costs.txt; a test not listed there counts
# as an average one. Each run writes the seconds it measured to
# BUILD_DIR/valgrind-logs/costs.txt, to be copied over the list when tests
# come or go.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build/valgrind}"
JOBS="$(nproc 2>/dev/null || echo 4)"
SHARDS="${PEXLOR_VALGRIND_SHARDS:-$JOBS}"
SUPPRESSIONS="$ROOT/tools/valgrind-thirdparty.supp"
COSTS="$ROOT/tools/valgrind-costs.txt"

# The programs, each in tests/<folder>/<folder>_tests.
PROGRAMS=(api_tests token_tests)

# Tests left out, one "program:gtest pattern" a line, each with its reason.
LEFT_OUT=(
  # Scans the raw bytes of a copied record for its version bytes, std::string
  # members and their unused buffer space included; memcheck rightly calls
  # those bytes uninitialised; the fields themselves are set.
  "token_tests:ValueRecords.TokenVersionsHoldMinorByteBeforeMajorByte"
)

# Tests kept together in one process of one shard, one "program:gtest
# pattern" a line; none need it today.
TOGETHER=()

if ! command -v valgrind >/dev/null; then
  echo "valgrind is not installed" >&2
  exit 1
fi

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  echo "==> [valgrind] configure $BUILD"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEXLOR_SANITIZE=OFF -DPEXLOR_BUILD_TESTS=ON >/dev/null
fi
if grep -qx 'PEXLOR_SANITIZE:BOOL=ON' "$BUILD/CMakeCache.txt"; then
  echo "valgrind: $BUILD is a sanitizer build; memcheck needs one without" >&2
  exit 1
fi
echo "==> [valgrind] build ${PROGRAMS[*]} in $BUILD"
cmake --build "$BUILD" -j "$JOBS" --target "${PROGRAMS[@]}"

LOGS="$BUILD/valgrind-logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"

program_path() { echo "$BUILD/tests/${1%_tests}/$1"; }

# The tests of a program that run under memcheck, as full gtest names.
list_tests() {
  local program="$1" entry patterns=()
  for entry in "${LEFT_OUT[@]}"; do
    [ "${entry%%:*}" = "$program" ] && patterns+=("${entry#*:}")
  done
  local filter="*"
  [ "${#patterns[@]}" -eq 0 ] || filter="-$(IFS=:; echo "${patterns[*]}")"
  "$(program_path "$program")" --gtest_list_tests --gtest_filter="$filter" |
    awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }'
}

for program in "${PROGRAMS[@]}"; do
  list_tests "$program" | sed "s/^/$program /"
done >"$LOGS/tests.txt"

# The tests in batches of about one eighth of a shard's share of the cost,
# one program each, dearest first: a test dearer than that is a batch of its
# own. Prints "program filter" lines.
python3 - "$LOGS/tests.txt" "$COSTS" "$SHARDS" "${TOGETHER[@]}" >"$LOGS/batches.txt" <<'PY'
import fnmatch, os, statistics, sys

tests_file, costs_file, shards = sys.argv[1], sys.argv[2], max(1, int(sys.argv[3]))
together = [entry.split(":", 1) for entry in sys.argv[4:]]

tests = [line.split() for line in open(tests_file) if line.strip()]
costs = {}
if os.path.exists(costs_file):
    for line in open(costs_file):
        if line.strip() and not line.startswith("#"):
            program, name, seconds = line.split()
            costs[(program, name)] = float(seconds)
average = statistics.mean(costs.values()) if costs else 1.0

units = {}
for program, name in tests:
    grouped = any(program == p and fnmatch.fnmatchcase(name, pattern) for p, pattern in together)
    key = (program, "together") if grouped else (program, name)
    cost, names = units.get(key, (0.0, []))
    units[key] = (cost + costs.get((program, name), average), names + [name])

size = sum(cost for cost, _ in units.values()) / (8 * shards)
batches = []
for program in dict.fromkeys(program for program, _ in tests):
    batch = None
    for cost, names in sorted((u for k, u in units.items() if k[0] == program), key=lambda u: -u[0]):
        if batch is None or batch[0] + cost > size:
            batch = [0.0, program, []]
            batches.append(batch)
        batch[0] += cost
        batch[2].extend(names)
for cost, program, names in sorted(batches, key=lambda b: -b[0]):
    print(program, ":".join(names))
PY

# Children the tests start (openssl, softhsm2-util, pkcs11-tool, python3, and
# for the software TPM swtpm, dbus-daemon, tpm2-abrmd, tpm2_ptool and the
# tpm2 tools) are not ours and run natively; forked copies of a test stay
# under memcheck and log to their own file.
memcheck() {
  local name="$1"; shift
  valgrind --tool=memcheck --error-exitcode=1 \
    --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite \
    --trace-children=no --num-callers=40 \
    --suppressions="$SUPPRESSIONS" \
    --log-file="$LOGS/$name.%p.log" \
    "$@" --gtest_brief=1 --gtest_output="json:$LOGS/$name.json" >"$LOGS/$name.out" 2>&1
}

# Each shard takes the next batch in turn until none is left, so that the
# shards end together even when a test takes longer than its listed cost.
echo 0 >"$LOGS/next-batch"
take_batch() {
  (
    flock 9
    local batch
    batch="$(<"$LOGS/next-batch")"
    echo "$((batch + 1))" >"$LOGS/next-batch"
    echo "$batch"
  ) 9>"$LOGS/next-batch.lock"
}
run_shard() {
  local status=0 batch program filter
  while batch="$(take_batch)" && [ "$batch" -lt "$BATCHES" ]; do
    read -r program filter < <(sed -n "$((batch + 1))p" "$LOGS/batches.txt")
    memcheck "$program-$batch" "$(program_path "$program")" --gtest_filter="$filter" || status=1
  done
  return "$status"
}

BATCHES="$(wc -l <"$LOGS/batches.txt")"
echo "==> [valgrind] $(wc -l <"$LOGS/tests.txt") tests of ${PROGRAMS[*]} in $BATCHES batches on $SHARDS shards, logs in $LOGS"
pids=()
for ((shard = 0; shard < SHARDS; shard++)); do
  run_shard & pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done

# A forked child's findings count too, whatever its parent made of its exit.
# Children that exec another program at once leave a log without a summary.
for log in "$LOGS"/*.log; do
  if grep -qE "ERROR SUMMARY: [1-9]" "$log"; then
    echo "==> [valgrind] memcheck found errors: $log" >&2
    cat "$log" >&2
    failed=1
  fi
done

for out in "$LOGS"/*.out; do
  echo "    $(basename "$out" .out): $(grep -E "^\[==========\]" "$out" | tail -n 1)"
done

# The memcheck seconds of every test that ran, for tools/valgrind-costs.txt.
python3 - "$LOGS" >"$LOGS/costs.txt" <<'PY'
import glob, json, os, sys

print("# Memcheck seconds per test, written by tools/valgrind.sh.")
seen = {}
for path in glob.glob(os.path.join(sys.argv[1], "*.json")):
    program = os.path.basename(path).rsplit("-", 1)[0]
    for suite in json.load(open(path)).get("testsuites", []):
        for test in suite.get("testsuite", []):
            seen[(program, test["classname"] + "." + test["name"])] = float(test["time"].rstrip("s"))
for (program, name), seconds in sorted(seen.items()):
    print(program, name, f"{seconds:.1f}")
PY

if [ "$failed" -ne 0 ]; then
  echo "==> [valgrind] FAILED; test output and memcheck logs in $LOGS" >&2
  for out in "$LOGS"/*.out; do
    echo "---- $out" >&2
    grep -v "^Current local time and date:" "$out" >&2 || true
  done
  exit 1
fi
echo "==> [valgrind] no memory errors and nothing definitely lost"
