#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build (cmake --preset fuzz), each for
# FUZZ_SECONDS (default 60) from its seed corpus and the inputs of past
# findings, then prints a table: executions, executions per second, corpus
# size and findings per target.  New corpus entries go to
# BUILD/fuzz-corpus/NAME and findings to BUILD/fuzz-findings/NAME, never
# into the source tree; any finding makes the exit status non-zero.
#   tests/fuzz/run.sh BUILD [NAME[:SECONDS]...]
# A target named with :SECONDS runs that long instead.  FUZZ_RUNS, when set,
# ends a target after that many executions (if its time has not ended it
# first); FUZZ_JOBS (default 1) targets run at once; FUZZ_FORK=N runs each
# target in N processes sharing one corpus (libFuzzer's -fork, where
# FUZZ_RUNS counts the executions of all N); FUZZ_TIMEOUT (default 20) is
# libFuzzer's -timeout.
set -uo pipefail

build=${1:?usage: run.sh BUILD [NAME[:SECONDS]...]}
shift
here=$(cd "$(dirname "$0")" && pwd)
seconds=${FUZZ_SECONDS:-60}
runs=${FUZZ_RUNS:-}
jobs=${FUZZ_JOBS:-1}
fork=${FUZZ_FORK:-1}
# libFuzzer's bound on one input, in wall-clock seconds: raise it for a
# long run niced on a busy machine, where a fuzzer may get a few per cent of
# a core.
timeout=${FUZZ_TIMEOUT:-20}

targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(server_url proxy_url socks5_server socks5_client aead stream_cipher)
fi

# Inputs long enough for the interesting cases: several full AEAD chunks,
# stream writes past the 16 KiB write buffer, a relay with data behind the
# request.
declare -A max_len=([aead]=40000 [stream_cipher]=40000 [socks5_server]=8192)

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# clang 16 ships no symbolizer of its own here; any llvm-symbolizer names
# the frames of a report.
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]] && command -v llvm-symbolizer >/dev/null; then
  ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
  export ASAN_SYMBOLIZER_PATH
fi

names=()
declare -A limit
for t in "${targets[@]}"; do
  name=${t%%:*}
  limit[$name]=$seconds
  [[ $t == *:* ]] && limit[$name]=${t#*:}
  if [[ ! ${limit[$name]} =~ ^[0-9]+$ ]]; then
    echo "fuzz: $t: the time is whole seconds" >&2
    exit 2
  fi
  if [[ ! -x $build/tests/fuzz/${name}_fuzz ]]; then
    echo "fuzz: no $build/tests/fuzz/${name}_fuzz (build the fuzz preset first)" >&2
    exit 2
  fi
  names+=("$name")
done
if [[ ! $fork =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: FUZZ_FORK=$fork is not a count of processes" >&2
  exit 2
fi
if [[ -n $runs && ! $runs =~ ^[0-9]+$ ]]; then
  echo "fuzz: FUZZ_RUNS=$runs is not a count" >&2
  exit 2
fi

# One target; its exit status, how long it ran and how many findings it
# left go next to its log, for the table.  An interrupt reaches the fuzzer,
# which then still writes its statistics.
fuzzOne() {
  local name=$1
  local corpus=$build/fuzz-corpus/$name findings=$build/fuzz-findings/$name log=$build/fuzz-logs/$name.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  local stamp=$build/fuzz-logs/$name.started
  touch "$stamp"
  echo "fuzz: $name for ${limit[$name]}s${runs:+ or $runs executions} (log $log)"
  local started=$SECONDS
  # The first directory receives what libFuzzer adds; the others are read only.
  "$build/tests/fuzz/${name}_fuzz" "$corpus" "$here/corpus/$name" "$here/regressions/$name" \
    -max_total_time="${limit[$name]}" ${runs:+-runs="$runs"} -timeout="$timeout" -rss_limit_mb=2048 -max_len="${max_len[$name]:-4096}" \
    -artifact_prefix="$findings/" -print_final_stats=1 $( ((fork > 1)) && echo "-fork=$fork") >"$log" 2>&1 &
  local fuzzer=$! status
  # A command a script starts in the background ignores SIGINT, so the
  # fuzzer is told with SIGTERM, which libFuzzer takes the same way.
  trap 'kill -TERM "$fuzzer" 2>/dev/null' INT TERM
  # A signal ends the wait early; wait again until the fuzzer is gone.
  while :; do
    wait "$fuzzer"
    status=$?
    kill -0 "$fuzzer" 2>/dev/null || break
  done
  # Slow inputs are written there too; they are not findings.
  local found
  found=$(find "$findings" -type f -newer "$stamp" ! -name 'slow-unit-*' | wc -l)
  echo "$status $((SECONDS - started)) $found" >"$build/fuzz-logs/$name.result"
  if ((status != 0)) && ! grep -q 'libFuzzer: run interrupted' "$log"; then
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*check failed|hang|artifact_prefix|Test unit written)' "$log" | sed "s/^/fuzz: $name: /"
  fi
}

# After an interrupt no target starts, and those running are ended.
stop=0
trap 'stop=1; kill -TERM $(jobs -rp) 2>/dev/null' INT TERM
for name in "${names[@]}"; do
  rm -f "$build/fuzz-logs/$name.result"
done
for name in "${names[@]}"; do
  while ((!stop && $(jobs -rp | wc -l) >= jobs)); do wait -n; done
  ((stop)) && break
  fuzzOne "$name" &
done
while (($(jobs -rp | wc -l) > 0)); do wait; done

# The table, from libFuzzer's final statistics and its last status line.
# "ended": time (its time ran out), runs (FUZZ_RUNS reached), cut (an
# interrupt), failed (a finding), - (never started).
failed=()
cut=()
printf 'fuzz: %-14s %8s %12s %8s %20s %8s %6s\n' target seconds executions execs/s corpus findings ended
for name in "${names[@]}"; do
  log=$build/fuzz-logs/$name.log
  if ! read -r status took found 2>/dev/null <"$build/fuzz-logs/$name.result"; then
    printf 'fuzz: %-14s %8s %12s %8s %20s %8s %6s\n' "$name" - - - - - -
    cut+=("$name")
    continue
  fi
  if ((fork > 1)); then
    # The forking parent prints no final statistics; its status lines
    # ("#1234: cov: 56 ft: 78 corp: 90 exec/s: ...") count all processes.
    executions=$(sed -nE 's/^#([0-9]+): cov: .*/\1/p' "$log" | tail -n 1)
    rate=$((${executions:-0} / (took > 0 ? took : 1)))
    corpus=$(grep -oE '^#[0-9]+: cov: .* corp: [0-9]+' "$log" | tail -n 1 | sed -E 's/.*corp: ([0-9]+)/\1 inputs/')
  else
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    # "corp: 812/96Kb": inputs and their bytes.
    corpus=$(grep -oE 'corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" | tail -n 1 | sed -E 's|corp: ([0-9]+)/(.*)|\1 inputs, \2|')
  fi
  if grep -q 'libFuzzer: run interrupted' "$log" && ((found == 0)); then
    ended="cut"
    cut+=("$name")
  elif ((status != 0 || found != 0)); then
    ended="failed"
    failed+=("$name")
  elif [[ -n $runs && ${executions:-0} -ge $runs ]]; then
    ended="runs"
  else
    ended="time"
  fi
  printf 'fuzz: %-14s %8s %12s %8s %20s %8s %6s\n' "$name" "$took" "${executions:-?}" "${rate:-?}" "${corpus:-?}" "$found" "$ended"
done

if ((${#failed[@]} > 0)); then
  echo "fuzz: findings in ${failed[*]}; inputs under $build/fuzz-findings (keep them in tests/fuzz/regressions/NAME)" >&2
  exit 1
fi
if ((${#cut[@]} > 0)); then
  echo "fuzz: interrupted: ${cut[*]} did not run to the end" >&2
  exit 1
fi
echo "fuzz: no findings"
