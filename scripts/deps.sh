#!/usr/bin/env bash
# Installs the Debian packages the build (and, with "test", the tests) need,
# when they are missing.  Uses sudo when not run as root.
# Usage: scripts/deps.sh build|test
set -euo pipefail

# Enough to build the library, the tools and the demo.
build_pkgs=(cmake ninja-build g++)
# Everything scripts/test.sh needs on top: the second compiler and its
# sanitizer runtime, the test and benchmark libraries, the tools the
# tests drive, the packaging checks and the style check.
test_pkgs=(clang clang-format libclang-rt-14-dev libgtest-dev libbenchmark-dev
  python3-can python3-venv python3-setuptools python3-wheel can-utils pkg-config
  dpkg-dev valgrind man-db)
# The capture tests: tshark (and its capinfos) reads the captures, tmux is
# the sniffer's terminal.
test_pkgs+=(tshark tmux)

mode=${1:-build}
case $mode in
  build) want=("${build_pkgs[@]}") ;;
  test)  want=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
  *) echo "usage: $0 build|test" >&2; exit 2 ;;
esac

need=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
[ ${#need[@]} -eq 0 ] && exit 0

echo "deps.sh: installing ${need[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "deps.sh: need root or sudo to install: ${need[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
