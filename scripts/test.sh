#!/usr/bin/env bash
# Builds the library and runs every test in four builds: plain (g++),
# AddressSanitizer + UndefinedBehaviorSanitizer (g++), ThreadSanitizer
# (clang) and plain clang; then runs every fuzz target for a minute.
# Any failure or sanitizer report fails the run.
# Usage: scripts/test.sh [plain|asan|tsan|clang|fuzz ...]   (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=(plain asan tsan clang fuzz)

# The 256-device test needs about 1600 descriptors.
[ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt 4096 ] && { ulimit -n 4096 2>/dev/null || true; }

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run() {
  local name=$1; shift
  local dir=build/$name
  echo "=== $name build ==="
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

for b in "${builds[@]}"; do
  case $b in
    plain) run plain ;;
    asan)  run asan -DTAVRO_SANITIZE=address ;;
    tsan)  run tsan -DTAVRO_SANITIZE=thread -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ ;;
    clang) run clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ ;;
    fuzz)
      # Every fuzz/<name>_fuzz.cpp for TAVRO_FUZZ_SECONDS (default 60) each,
      # as many at once as there are cores, from its committed seeds.
      secs=${TAVRO_FUZZ_SECONDS:-60}
      cmake -S . -B build/fuzz -G Ninja -DTAVRO_FUZZ=ON -DTAVRO_BUILD_TESTS=OFF -DTAVRO_SANITIZE=address \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
      targets=()
      for f in fuzz/*_fuzz.cpp; do t=$(basename "$f" .cpp); targets+=("$t"); done
      cmake --build build/fuzz -j "$jobs" --target "${targets[@]}"
      echo "=== fuzz: ${targets[*]} for $secs s each ==="
      failed=0
      for ((at = 0; at < ${#targets[@]}; at += jobs)); do
        batch=("${targets[@]:at:jobs}")
        pids=()
        for t in "${batch[@]}"; do
          n=${t%_fuzz}
          mkdir -p "build/fuzz/corpus/$n"
          build/fuzz/fuzz/"$t" -max_total_time="$secs" -print_final_stats=1 -artifact_prefix="build/fuzz/$n-" \
            "build/fuzz/corpus/$n" "fuzz/seeds/$n" >"build/fuzz/$n.log" 2>&1 &
          pids+=("$!")
        done
        for i in "${!pids[@]}"; do
          n=${batch[$i]%_fuzz}
          if wait "${pids[$i]}"; then
            echo "$n: $(awk '/^stat::number_of_executed_units/ {print $2}' "build/fuzz/$n.log") executions, no finding"
          else
            echo "$n: FAILED (build/fuzz/$n.log)"; tail -40 "build/fuzz/$n.log"; failed=1
          fi
        done
      done
      [ "$failed" -eq 0 ]
      ;;
    *) echo "unknown build: $b" >&2; exit 2 ;;
  esac
done
echo "=== all builds passed ==="
