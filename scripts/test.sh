#!/usr/bin/env bash
# Builds the library and runs every test:
#   style    every C and C++ source in the house style (.clang-format)
#   plain    g++, RelWithDebInfo
#   release  g++, Release
#   asan     g++, AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     clang, ThreadSanitizer
#   clang    clang, Release
#   fuzz     every fuzz/<name>_fuzz.cpp for TAVRO_FUZZ_SECONDS (60) seconds each
#   install  installs into a temporary prefix and builds a C program against
#            it, through pkg-config and through find_package
#   deb      builds the Debian package and tries its tools and man pages
# Each is a preset of CMakePresets.json (build/NAME); warnings are errors
# here; any failure or sanitizer report fails the run.
# Usage: scripts/test.sh [BUILD...]   (default: all, in the order above)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=(style plain release asan tsan clang fuzz install deb)

# The 256-device test needs about 1600 descriptors.
[ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt 4096 ] && { ulimit -n 4096 2>/dev/null || true; }

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# configure NAME: configures and builds build/NAME from its preset in
# CMakePresets.json (the same builds `cmake --preset NAME` makes), with
# warnings as errors.
configure() {
  local name=$1
  cmake --preset "$name" -DTAVRO_WERROR=ON >/dev/null
  cmake --build --preset "$name" -j "$jobs"
}

# run NAME: configures, builds and runs the tests of build/NAME.
run() {
  local name=$1
  echo "=== $name build ==="
  configure "$name"
  ctest --preset "$name" -j "$jobs"
}

# The packaging build (preset pkg): Release, library and tools only, and it
# must not need the test or benchmark libraries.
pkg_build() {
  configure pkg
}

# Every fuzz target for TAVRO_FUZZ_SECONDS (60) seconds, as many at once as
# there are cores, each from its committed seeds; a finding fails the run.
fuzz() {
  local secs=${TAVRO_FUZZ_SECONDS:-60} names=() src n at i failed=0
  for src in fuzz/*_fuzz.cpp; do
    n=$(basename "$src" _fuzz.cpp)
    names+=("$n")
  done
  echo "=== fuzz: ${names[*]}, ${secs} s each ==="
  configure fuzz
  for ((at = 0; at < ${#names[@]}; at += jobs)); do
    local batch=("${names[@]:at:jobs}") pids=()
    for n in "${batch[@]}"; do
      local corpus=build/fuzz/corpus/$n seeds=()
      mkdir -p "$corpus"
      [ -d "fuzz/seeds/$n" ] && seeds=("fuzz/seeds/$n")
      build/fuzz/fuzz/"${n}_fuzz" -max_total_time="$secs" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="build/fuzz/${n}-" "$corpus" "${seeds[@]}" >"build/fuzz/$n.log" 2>&1 &
      pids+=("$!")
    done
    for i in "${!pids[@]}"; do
      n=${batch[$i]}
      if wait "${pids[$i]}"; then
        echo "--- ${n}_fuzz: $(awk '/^stat::number_of_executed_units/ {print $2}' "build/fuzz/$n.log") executions, no finding"
      else
        echo "--- ${n}_fuzz: FAILED"; tail -60 "build/fuzz/$n.log"; failed=1
      fi
    done
  done
  [ "$failed" -eq 0 ]
}

for b in "${builds[@]}"; do
  case $b in
    style)
      echo "=== style: clang-format ==="
      git ls-files '*.c' '*.h' '*.cpp' | xargs clang-format --dry-run --Werror
      ;;
    plain | release | asan | tsan | clang) run "$b" ;;
    fuzz)    fuzz ;;
    install)
      echo "=== install: pkg-config and find_package consumers ==="
      pkg_build
      tests/install/run.sh "$root/build/pkg" "$root/build/pkg/install-test"
      ;;
    deb)
      echo "=== deb: package, unpack, try ==="
      pkg_build
      tests/install/deb.sh "$root/build/pkg" "$root/build/pkg/deb-test"
      ;;
    *) echo "unknown build: $b (style plain release asan tsan clang fuzz install deb)" >&2; exit 2 ;;
  esac
done
echo "=== passed: ${builds[*]} ==="
