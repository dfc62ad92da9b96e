#!/usr/bin/env bash
# Builds the Debian package of a configured build, checks its metadata and
# contents, unpacks it (dpkg-deb -x, nothing is installed on the system) and
# runs a tool and shows the man pages from the unpacked tree.
#   deb.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1 work=$2
fail() { echo "deb test: $*" >&2; exit 1; }
rm -rf "$work" "$build"/_CPack_Packages "$build"/*.deb
mkdir -p "$work"
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $build"
deb=${debs[0]}
echo "--- $(basename "$deb")"
dpkg-deb --info "$deb" >"$work/info"
grep -q '^ Package: tavro-api$' "$work/info" || fail "package name"
grep -q '^ Version: 1.8.0$' "$work/info" || fail "version"
grep -Eq '^ Depends: .*libc6' "$work/info" || { cat "$work/info"; fail "no shared-library dependencies"; }
grep -q 'License: MIT' "$work/info" || fail "no licence in the description"

root=$work/root
dpkg-deb -x "$deb" "$root"
libdir=$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for f in usr/include/tavro_api.h usr/bin/tavro-demo usr/bin/tavro-dump usr/bin/tavro-send usr/bin/tavro-sim \
         usr/share/doc/tavro-api/copyright usr/share/doc/tavro-api/changelog.gz \
         usr/share/bash-completion/completions/tavro-dump \
         usr/share/bash-completion/completions/tavro-gen; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
# The socketcand-protocol server with its unit and configuration file.
for f in usr/bin/tavro-socketcand usr/lib/systemd/system/tavro-socketcand.service etc/default/tavro-socketcand \
         usr/share/man/man1/tavro-socketcand.1.gz; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
grep -q '^ExecStart=/usr/bin/tavro-socketcand ' "$root/usr/lib/systemd/system/tavro-socketcand.service" || fail "unit: ExecStart"
grep -q '^EnvironmentFile=-/etc/default/tavro-socketcand$' "$root/usr/lib/systemd/system/tavro-socketcand.service" || fail "unit: EnvironmentFile"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/default/tavro-socketcand || fail "no conffile"
for f in libtavro_api.so.1.8.0 libtavro_api.so.1 libtavro_api.so pkgconfig/tavro_api.pc \
         cmake/tavro_api/tavro_apiConfig.cmake; do
  [ -e "$libdir/$f" ] || fail "missing $libdir/$f"
done

# The extcap program sits in Wireshark's global extcap folder and answers
# Wireshark's interface query on the packaged library.
extcap=$libdir/wireshark/extcap/tavro-extcap
[ -x "$extcap" ] || fail "missing $extcap"
LD_LIBRARY_PATH=$libdir "$extcap" --extcap-interfaces | grep -q '^interface {value=tavro}' \
  || fail "tavro-extcap lists no interface"
if command -v tshark >/dev/null; then
  # The folder is the one this system's Wireshark searches.
  searched=$(tshark -G folders 2>/dev/null | sed -n 's/^\(Global \)\{0,1\}[Ee]xtcap path:[[:space:]]*//p' | head -1)
  [ "$searched" = "${libdir#"$root"}/wireshark/extcap" ] || fail "Wireshark searches $searched for extcap programs"
fi
for f in usr/bin/tavro-sniff usr/bin/tavro-busload; do
  [ -x "$root/$f" ] || fail "missing /$f"
done

# A tool from the package, on the packaged library.
LD_LIBRARY_PATH=$libdir timeout 30 "$root/usr/bin/tavro-demo" >"$work/demo.out" 2>&1 \
  || { cat "$work/demo.out"; fail "tavro-demo failed"; }
ldd_out=$(LD_LIBRARY_PATH=$libdir ldd "$root/usr/bin/tavro-dump")
grep -q "$libdir/libtavro_api.so.1" <<<"$ldd_out" || fail "tavro-dump does not use the packaged library"

# Nothing in /usr needs a run path.
for f in "$libdir"/libtavro_api.so.1.8.0 "$root"/usr/bin/*; do
  [ -z "$(readelf -d "$f" | grep -E 'RPATH|RUNPATH')" ] || fail "$(basename "$f") has a run path"
done

# Every packaged man page is gzipped and renders without warnings, and
# every exported function has its page name in section 3.
pages=("$root"/usr/share/man/man*/*)
[ ${#pages[@]} -ge 5 ] || fail "only ${#pages[@]} man pages"
for p in "${pages[@]}"; do
  case $p in *.gz) ;; *) fail "man page $(basename "$p") is not gzipped" ;; esac
done
for fn in $(sed -n 's/^ *\([A-Za-z_0-9]*\);$/\1/p' "$(dirname "$0")/../../src/tavro_api.map"); do
  [ -e "$root/usr/share/man/man3/$fn.3.gz" ] || fail "no man page $fn(3)"
  MANPATH=$root/usr/share/man man -w "$fn" >/dev/null 2>&1 || fail "man $fn finds no page"
done
for p in "${pages[@]}"; do
  out=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$p" 2>&1 >/dev/null) || fail "man -l $(basename "$p") failed"
  [ -z "$out" ] || fail "man -l $(basename "$p"): $out"
  [ -n "$(MANWIDTH=80 man -l "$p" 2>/dev/null)" ] || fail "man -l $(basename "$p") is empty"
done
echo "deb test passed"
