#!/usr/bin/env bash
# Shows that scripts/check_layers.sh finds includes that run back up, and passes tests and the
# includes a layer may make, over a small tree made here.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/server/jobs" "$tree/server/web" "$tree/common/base" "$tree/common/http"
printf '#include "server/web/pages.h"\n#include "server/config/server_config.h"\n' >"$tree/server/jobs/store.h"
printf '#include "server/routers.h"\n#include "server/jobs/store.h"\n#include "common/http/http.h"\n' \
  >"$tree/server/web/pages.cpp"
printf '#include "server/web/pages.h"\n' >"$tree/server/jobs/store_test.cpp"
printf '#include "common/http/http.h"\n' >"$tree/common/base/text.h"
printf '#include "common/base/text.h"\n#include "agent/main.h"\n' >"$tree/common/http/http.h"
set +e
found="$("$here/check_layers.sh" "$tree" | sort)"
status=$?
set -e
expected="common/base/text.h: includes common/http/http.h
common/http/http.h:2:#include \"agent/main.h\"
server/jobs/store.h: includes server/web/pages.h
server/web/pages.cpp: includes server/routers.h"
if [ "$found" != "$expected" ]; then
  printf 'expected:\n%s\nfound:\n%s\n' "$expected" "$found" >&2
  exit 1
fi
[ "$status" -ne 0 ] || { echo "a tree with back-arrows passed" >&2; exit 1; }
rm "$tree/server/jobs/store.h" "$tree/server/web/pages.cpp" "$tree/common/base/text.h" "$tree/common/http/http.h"
"$here/check_layers.sh" "$tree"
echo "check_layers: ok"
