#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build (cmake --preset fuzz), one after the
# other, each for FUZZ_SECONDS (default 60) from its seed corpus and the
# inputs of past findings.  New corpus entries go to BUILD/fuzz-corpus/NAME
# and findings to BUILD/fuzz-findings/NAME, never into the source tree; any
# finding makes the exit status non-zero.
#   tests/fuzz/run.sh BUILD [NAME...]
set -uo pipefail

build=${1:?usage: run.sh BUILD [NAME...]}
shift
here=$(cd "$(dirname "$0")" && pwd)
seconds=${FUZZ_SECONDS:-60}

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
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi

failed=()
for name in "${targets[@]}"; do
  binary=$build/tests/fuzz/${name}_fuzz
  if [[ ! -x $binary ]]; then
    echo "fuzz: no $binary (build the fuzz preset first)" >&2
    exit 2
  fi
  corpus=$build/fuzz-corpus/$name
  findings=$build/fuzz-findings/$name
  log=$build/fuzz-logs/$name.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"

  echo "fuzz: $name for ${seconds}s (log $log)"
  # The first directory receives what libFuzzer adds; the others are read only.
  "$binary" "$corpus" "$here/corpus/$name" "$here/regressions/$name" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len="${max_len[$name]:-4096}" \
    -artifact_prefix="$findings/" -print_final_stats=1 >"$log" 2>&1
  status=$?
  grep -E '^stat::number_of_executed_units|^#[0-9]+ +DONE' "$log" | sed "s/^/fuzz: $name: /"
  if ((status != 0)); then
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*check failed|hang|artifact_prefix|Test unit written)' "$log" | sed "s/^/fuzz: $name: /"
    failed+=("$name")
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzz: findings in ${failed[*]}; inputs under $build/fuzz-findings (keep them in tests/fuzz/regressions/NAME)" >&2
  exit 1
fi
echo "fuzz: no findings"
