#!/usr/bin/env bash
# Fails, listing the files, when a tracked C++ source under src/ differs from what clang-format
# makes of it (style: the .clang-format at the root). The version is pinned to Debian 12's
# clang-format-14 because releases format the same code differently.
set -euo pipefail
cd "$(dirname "$0")/.."

fmt=clang-format-14
if ! command -v "$fmt" >/dev/null 2>&1; then
  echo "$fmt not found: install the Debian package $fmt (tools/setup.sh does, as root)" >&2
  exit 1
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.hpp' 'src/*.h')
else
  mapfile -t files < <(find src -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sort)
fi

bad=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  "$fmt" --style=file "$f" | cmp -s - "$f" || bad+=("$f")
done
if ((${#bad[@]})); then
  echo "not formatted as $fmt formats them (fix with: $fmt -i FILE...):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} C++ sources checked with $fmt"
