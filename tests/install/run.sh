#!/usr/bin/env bash
# Installs a configured build into a fresh prefix, then builds and runs a C
# consumer against that prefix alone: once through pkg-config, once through
# find_package.
#   run.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install test: $*" >&2; exit 1; }
libdir=$(dirname "$(find "$prefix" -name 'libtavro_api.so' -print -quit)")
[ -d "$libdir" ] || fail "no libtavro_api.so under $prefix"
for f in include/tavro_api.h bin/tavro-dump bin/tavro-send bin/tavro-sim bin/tavro-demo; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
for f in libtavro_api.so libtavro_api.so.1 libtavro_api.so.1.8.0 pkgconfig/tavro_api.pc \
         cmake/tavro_api/tavro_apiConfig.cmake cmake/tavro_api/tavro_apiConfigVersion.cmake; do
  [ -e "$libdir/$f" ] || fail "missing $libdir/$f"
done
[ "$(readlink "$libdir/libtavro_api.so")" = libtavro_api.so.1 ] || fail "libtavro_api.so does not link to .so.1"
[ -f "$prefix/share/man/man3/tavro_api.3.gz" ] || fail "missing man page tavro_api(3) (gzipped)"
# Every exported function has its man page name.
for fn in $(sed -n 's/^ *\([A-Za-z_0-9]*\);$/\1/p' "$here/../../src/tavro_api.map"); do
  MANPATH=$prefix/share/man man -w "$fn" >/dev/null 2>&1 || fail "man $fn finds no page"
done
# No installed file keeps a run path into the build tree: the library has
# none, the tools at most the one that finds the library beside them.
[ -z "$(readelf -d "$libdir/libtavro_api.so.1.8.0" | grep -E 'RPATH|RUNPATH')" ] || fail "the library has a run path"
for t in "$prefix"/bin/*; do
  rp=$(readelf -d "$t" | sed -n 's/.*R\(UN\)\?PATH.*\[\(.*\)\]/\2/p')
  case $rp in "" | '$ORIGIN/../'*) ;; *) fail "$(basename "$t") has run path $rp" ;; esac
done
# Nothing of the tests is installed.
if find "$prefix" -name '*.a' | grep -q .; then fail "static libraries installed"; fi

# Only the installed tree: no system search paths for our files.
export LD_LIBRARY_PATH=$libdir
echo "--- pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_LIBDIR=$libdir/pkgconfig
[ "$(pkg-config --modversion tavro_api)" = 1.8.0 ] || fail "pkg-config version"
mkdir -p "$work/pc"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$work/pc/consumer" "$here/consumer.c" $(pkg-config --cflags --libs tavro_api)
"$work/pc/consumer"

echo "--- find_package"
cmake -S "$here" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"

# The installed demo runs end to end against the installed library.
echo "--- tavro-demo"
timeout 30 "$prefix/bin/tavro-demo" >"$work/demo.out" 2>&1 || { cat "$work/demo.out"; fail "tavro-demo failed"; }
grep -q 'status' "$work/demo.out" || { cat "$work/demo.out"; fail "tavro-demo printed no status"; }
echo "install test passed"
