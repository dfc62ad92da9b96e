#!/bin/sh
# Installs the package the way the README says, into a virtual environment
# in the build folder, and checks that python-can then knows the interface.
#   install.sh PYTHON SOURCE_DIR BUILD_DIR
# Exit code 77 (skipped) when PYTHON has no python-can.
set -eu
py=$1 src=$2 out=$3
rm -rf "$out/venv" "$out/pkg"
if ! "$py" -c 'import can' 2>/dev/null; then
    echo "python-can is not installed for $py: the Python tests are skipped"
    exit 77
fi
"$py" -m venv --system-site-packages "$out/venv"
# Built from a copy, so that the build leaves nothing in the source tree.
mkdir -p "$out/pkg"
cp -R "$src/pyproject.toml" "$src/src" "$out/pkg/"
"$out/venv/bin/pip" install --no-build-isolation --no-index --no-cache-dir --disable-pip-version-check -q "$out/pkg"
"$out/venv/bin/python" -c '
import can, can.interfaces, sys
if "tavro" not in can.interfaces.VALID_INTERFACES:
    sys.exit("python-can does not list the tavro interface")
import can_tavro
print("python-can", can.__version__, "has the tavro interface from", can_tavro.__file__)
'
