#!/usr/bin/env bash
# Builds the library and runs every test in four builds: plain (g++),
# AddressSanitizer + UndefinedBehaviorSanitizer (g++), ThreadSanitizer
# (clang) and plain clang; then fuzzes the line parser for 20 seconds.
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
      echo "=== fuzz: the line parser for 20 s ==="
      cmake -S . -B build/fuzz -G Ninja -DTAVRO_FUZZ=ON -DTAVRO_BUILD_TESTS=OFF -DTAVRO_SANITIZE=address \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
      cmake --build build/fuzz -j "$jobs" --target parser_fuzz frametext_fuzz
      mkdir -p build/fuzz/corpus build/fuzz/corpus-frametext
      build/fuzz/fuzz/parser_fuzz -max_total_time=20 -artifact_prefix=build/fuzz/ build/fuzz/corpus fuzz/seeds
      echo "=== fuzz: the tools' frame text for 20 s ==="
      build/fuzz/fuzz/frametext_fuzz -max_total_time=20 -artifact_prefix=build/fuzz/frametext- \
        build/fuzz/corpus-frametext fuzz/seeds/frametext
      ;;
    *) echo "unknown build: $b" >&2; exit 2 ;;
  esac
done
echo "=== all builds passed ==="
