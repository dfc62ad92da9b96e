#!/usr/bin/env bash
# Builds the library and the demo in build/demo and runs the demo: an
# emulated adapter on a pseudo-terminal, driven through the library.
# Arguments are passed to the demo (e.g. a real device: /dev/ttyUSB0:).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j "$jobs" --target tavro-demo
exec build/demo/tools/tavro-demo "$@"
