#!/usr/bin/env bash
# The file layer's model under random faults, over many seeds at once (the
# test skf_file_model_test, FileModel.Seeds; see skf/README.md, "The model
# under random faults").  Each job runs its own seeds on a virtual token at
# its own address; all of them stand on one block of test buses.
#   scripts/file-model.sh [--calls-total N] [--calls N] [--jobs J] [--seeds A[-B]] [BUILD_DIR]
# Defaults: 100,000 calls in all, 200 calls a seed, 6 jobs, seeds from 1000
# on, BUILD_DIR the build/ beside this script.  --seeds runs just those
# seeds in one job (what a broken seed's message gives).  Prints each job's
# totals and their sum; fails when any call broke the rule.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
total=100000
calls=200
jobs=6
seeds=""
build="$here/build"
while [ $# -gt 0 ]; do
  case "$1" in
    --calls-total) total="$2"; shift 2 ;;
    --calls) calls="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --seeds) seeds="$2"; shift 2 ;;
    -*) echo "file-model: unknown option $1" >&2; exit 2 ;;
    *) build="$1"; shift ;;
  esac
done
build="$(cd "$build" && pwd)"
program="$build/skf/tests/skf_file_model_test"
[ -x "$program" ] || { echo "file-model: $program missing (make build first)" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One job: its seeds, on its token address (9 + its number).
run_job() {
  local number="$1" range="$2"
  BRIO_FILE_MODEL_SEEDS="$range" BRIO_FILE_MODEL_CALLS="$calls" BRIO_FILE_MODEL_ADDRESS=$((9 + number)) \
    LD_LIBRARY_PATH="$build/vtoken/usb${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    "$program" --gtest_filter=FileModel.Seeds > "$work/job$number.log" 2>&1
}

if [ -n "$seeds" ]; then
  ranges=("$seeds")
else
  per_job=$(( (total + calls * jobs - 1) / (calls * jobs) ))
  ranges=()
  for ((j = 0; j < jobs; j++)); do
    first=$((1000 + j * per_job))
    ranges+=("$first-$((first + per_job - 1))")
  done
fi

# The jobs run under one holder of a bus block, unless this runs under one.
if [ -z "${BRIO_TEST_BUS_BLOCK:-}" ]; then
  exec "$build/vtoken/brio-test-buses" run bash "$0" --calls-total "$total" --calls "$calls" --jobs "$jobs" \
    ${seeds:+--seeds "$seeds"} "$build"
fi

echo "file-model: ${#ranges[@]} job(s) of seeds ${ranges[*]}, $calls calls a seed"
pids=()
for j in "${!ranges[@]}"; do
  run_job "$j" "${ranges[$j]}" &
  pids+=($!)
done
status=0
for j in "${!pids[@]}"; do
  wait "${pids[$j]}" || status=1
  grep -E '^seeds |^  seed |again with' "$work/job$j.log" || true
  grep -q '^totals ' "$work/job$j.log" || { echo "file-model: job $j ended without its totals:" >&2; tail -20 "$work/job$j.log" >&2; status=1; }
done
cat "$work"/job*.log | grep -h '^totals ' | awk '
  { for (i = 2; i <= NF; i++) { split($i, kv, "="); sum[kv[1]] += kv[2]; if (!(kv[1] in seen)) { seen[kv[1]] = 1; order[++n] = kv[1] } } }
  END { line = "file-model: in all"; for (i = 1; i <= n; i++) line = line " " order[i] "=" sum[order[i]]; print line }'
exit $status
