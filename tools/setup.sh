#!/usr/bin/env bash
# Prepares a machine for building and testing loopguard: Debian packages, the .venv with
# CPython 3.12, the build and runtime dependencies, and the package itself (incremental build
# in build/).
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(g++ make libeigen3-dev)
# The format check of make test (tools/check_format.sh): one pinned version, as formatting
# differs between releases.
debs+=(clang-format-14)
# A small CJK font (about 5 MB), so that the charts' Chinese labels render as text, not boxes.
debs+=(fonts-wqy-microhei)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" = 0 ]; then
    echo "installing Debian packages: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "missing Debian packages: ${missing[*]} (install them as root: apt-get install ${missing[*]})" >&2
    exit 1
  fi
fi

# The store-client tests start a PostgreSQL server of their own: its programs come from Debian's
# postgresql (installed as root; without it, those tests are skipped outside CI).
if ! dpkg-query -W -f='${Status}' postgresql 2>/dev/null | grep -q "install ok installed"; then
  if [ "$(id -u)" = 0 ]; then
    echo "installing Debian package: postgresql"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postgresql >/dev/null
  else
    echo "note: Debian package postgresql missing; the tests against a real database server will be skipped" >&2
  fi
fi

find_python() {
  local c
  if command -v pyenv >/dev/null 2>&1; then
    for c in "$(pyenv root)"/versions/3.12.*/bin/python3.12; do
      [ -x "$c" ] && { echo "$c"; return; }
    done
  fi
  for c in python3.12 /usr/bin/python3.12 /usr/local/bin/python3.12; do
    if command -v "$c" >/dev/null 2>&1 && "$c" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
      command -v "$c"; return
    fi
  done
  return 1
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
  py=$(find_python) || { echo "CPython 3.12 not found" >&2; exit 1; }
  rm -rf .venv
  "$py" -m venv .venv
fi

stamp=.venv/.deps-stamp
want=$(cat pyproject.toml tools/requirements-dev.txt | sha256sum | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r tools/requirements-dev.txt
  echo "$want" > "$stamp"
fi

# matplotlib keeps a per-user font list and never rescans by itself: a list built before the CJK
# font was installed lacks it. Drop such a stale list; the next import of matplotlib rebuilds it.
.venv/bin/python - <<'PY'
import pathlib

import matplotlib
from matplotlib import font_manager

if "WenQuanYi Micro Hei" not in font_manager.get_font_names() and any(
        "wqy-microhei" in f for f in font_manager.findSystemFonts()):
    for f in pathlib.Path(matplotlib.get_cachedir()).glob("fontlist-*.json"):
        f.unlink(missing_ok=True)
PY

# The development build (the one `make test` checks): a compiler warning fails it, and it has the
# test-only module _kernels. A user's plain `pip install .` keeps warnings as warnings and leaves
# _kernels out. All cores unless the caller says otherwise.
# No build isolation: the build directory persists in build/ and rebuilds only what changed.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
.venv/bin/python -m pip install -q --no-build-isolation --no-deps \
  -C cmake.define.LG_WERROR=ON -C cmake.define.LG_TEST_MODULES=ON .
.venv/bin/python -c 'import loopguard.utilities' >/dev/null
