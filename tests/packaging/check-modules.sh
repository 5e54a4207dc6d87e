#!/usr/bin/env bash
# The modules take the code they share with the executable from it, at load
# time: every symbol a module needs that its own libraries do not have must
# be one the executable exports, or loading it fails on a user's machine.
#   check-modules.sh NOOKLING MODULE...
set -euo pipefail
executable=$1
shift
exported=$(mktemp)
trap 'rm -f "$exported"' EXIT
nm -D --defined-only "$executable" | awk '{ print $NF }' | sort -u >"$exported"
failures=0
for module in "$@"; do
  [[ -f "$module" ]] || { echo "FAIL: no module $module" >&2; failures=$((failures + 1)); continue; }
  # ldd -r resolves the module against its own libraries and lists the rest.
  missing=$(ldd -r "$module" 2>&1 | sed -n 's/^undefined symbol: \([^[:space:]]*\).*/\1/p' | sort -u |
    comm -23 - "$exported")
  if [[ -n "$missing" ]]; then
    echo "FAIL: $(basename "$module") needs what $(basename "$executable") does not export:" >&2
    c++filt <<<"$missing" | sed 's/^/  /' >&2
    failures=$((failures + 1))
  else
    echo "$(basename "$module"): resolves against $(basename "$executable")"
  fi
done
[[ $failures -eq 0 ]]
