#!/usr/bin/env bash
# The test suite against extension modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer (part of `make test`; run after tools/setup.sh). The instrumented
# build lives in build-asan/ (incremental, like build/) and is installed into a venv of its own,
# build-asan/venv, which sees .venv's packages (numpy, scipy, pytest ...) behind its own
# loopguard; .venv keeps the plain build. Any sanitizer report, from the test process or from a
# Python process a test starts, fails the run and is printed. Arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-asan
venv=$out/venv
reports=$out/reports

# The interpreter is not instrumented: the sanitizers' runtimes are preloaded into it, ASan's
# first (it must come first in the process's library list).
cxx=${CXX:-g++}
libasan=$("$cxx" -print-file-name=libasan.so)
libubsan=$("$cxx" -print-file-name=libubsan.so)
for lib in "$libasan" "$libubsan"; do
  if [ ! -e "$lib" ]; then
    echo "sanitizer runtime $lib not found (it comes with the compiler, $cxx)" >&2
    exit 1
  fi
done

base=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
if ! grep -qxF "home = $(dirname "$base")" "$venv/pyvenv.cfg" 2>/dev/null; then
  rm -rf "$venv"
  .venv/bin/python -m venv --without-pip "$venv"
fi
# The venv's interpreter: a script that preloads the runtimes and sets the sanitizers' options,
# then runs the real interpreter under the script's name, so that sys.executable (which tests
# use to start Python processes of their own) is the script again. Reports go to files, one per
# process, so that a report from a child process is seen even when its test passes. No leak
# check: the interpreter's own allocations at exit are not ours to free.
rm -f "$venv/bin/python" "$venv/bin/python3" "$venv/bin/python3.12"
cat > "$venv/bin/python" <<EOF
#!/bin/bash
export LD_PRELOAD='$libasan:$libubsan'
export ASAN_OPTIONS='detect_leaks=0:halt_on_error=1:log_path=$reports/asan'
export UBSAN_OPTIONS='print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan'
exec -a "\$0" '$base' "\$@"
EOF
chmod +x "$venv/bin/python"
ln -s python "$venv/bin/python3"
ln -s python "$venv/bin/python3.12"

site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
dev_site=$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
# Startup lines of the venv's interpreter:
# - programs other than Python that tests start (the database server) run without the runtimes;
# - UBSan's reports go to their files too: with both runtimes loaded, UBSan's own setting of its
#   report path reaches ASan's copy of the setter (same exported name, ASan's loaded first), so
#   UBSan's copy is called directly;
# - .venv's packages come after the venv's own.
cat > "$site/_loopguard_sanitize.pth" <<EOF
import os; os.environ.pop("LD_PRELOAD", None)
import ctypes; ctypes.CDLL('$libubsan').__sanitizer_set_report_path(b'$reports/ubsan')
import site; site.addsitedir('$dev_site')
EOF

# Warnings are checked by the normal build (-Werror there); not here, where the instrumentation
# can make the compiler warn about code that is fine. Modules unstripped, for the reports.
start=$SECONDS
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
.venv/bin/python -m pip install -q --no-build-isolation --no-deps --upgrade --target "$site" \
  -C "build-dir=$out/{wheel_tag}" -C install.strip=false -C cmake.define.LG_SANITIZE=ON \
  -C cmake.define.LG_TEST_MODULES=ON .
echo "sanitizer build: $((SECONDS - start)) s"

rm -rf "$reports"
mkdir -p "$reports"
"$venv/bin/python" - <<'PY'
import sys

import loopguard._kernels
import loopguard.utilities

for m in (loopguard.utilities, loopguard._kernels):
    assert m.__file__.startswith(sys.prefix + "/"), f"not the instrumented build: {m.__file__}"
PY

start=$SECONDS
status=0
"$venv/bin/python" -m pytest -q -p no:cacheprovider "$@" || status=$?
echo "sanitizer suite: $((SECONDS - start)) s"
if compgen -G "$reports/*" >/dev/null; then
  for f in "$reports"/*; do
    echo "== sanitizer report $f" >&2
    cat "$f" >&2
  done
  exit 1
fi
exit "$status"
