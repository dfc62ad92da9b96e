#!/usr/bin/env bash
# Builds the library in Release and runs the end-to-end benchmark: receive,
# latency, idle cost, transmit and memory through the public interface,
# against the emulated adapter over TCP loopback and a pseudo-terminal, with
# the raw kernel path beside each figure.  Then the micro-benchmarks of the
# receive pieces, and the Python comparison when python-can is installed.
# Never part of the test suite.
# Usage: scripts/bench.sh [--rounds N] [--quick] [--only rx,line,latency,idle,tx,memory] [--link tcp|pty]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
dir=build/bench
cmake --preset bench >/dev/null  # Release, the benchmarks without the tests
cmake --build "$dir" -j "$jobs" --target e2e_bench >/dev/null
# Several devices are opened at once for the memory figure.
[ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt 1024 ] && { ulimit -n 1024 2>/dev/null || true; }

echo "## End to end"
"$dir/bench/e2e_bench" "$@"

if cmake --build "$dir" -j "$jobs" --target driver_bench >/dev/null 2>&1; then
  echo
  echo "## Pieces (micro-benchmarks)"
  "$dir/bench/driver_bench" --benchmark_min_time=0.2 2>/dev/null
fi

# python-can with the library's plugin beside python-can's own interface,
# run by the system interpreter, which has python3-can.
if [ -f bench/python_recv.py ] && /usr/bin/python3 -c 'import can' 2>/dev/null; then
  echo
  echo "## Python"
  cmake --build "$dir" -j "$jobs" --target tavro-sim >/dev/null
  /usr/bin/python3 bench/python_recv.py --sim "$dir/tools/tavro-sim" --library "$PWD/$dir/libtavro_api.so.1"
else
  echo
  echo "## Python: skipped (needs bench/python_recv.py and python3-can for /usr/bin/python3)"
fi

# The socketcand-protocol server under load: 1, 8 and 64 RAW clients, its
# CPU, and the latency it adds beside the library's own.
echo
echo "## tavro-socketcand"
cmake --build "$dir" -j "$jobs" --target socketcand_bench >/dev/null
sc_args=()
for a in "$@"; do [ "$a" = --quick ] && sc_args+=(--quick); done
"$dir/bench/socketcand_bench" "${sc_args[@]}"
