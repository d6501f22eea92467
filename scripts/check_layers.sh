#!/usr/bin/env bash
# Checks that the folders of common/ and server/ are layers: a module (every .h and .cpp but the
# tests and the testing/ folders) includes only its own folder and the folders its layer may
# include, so that no include runs back up. Prints each include that breaks the rule; exit 1.
#   scripts/check_layers.sh [ROOT]      ROOT: the repository (default: this script's)
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"

# Each folder and the folders below it that it may include ("" names the program's own root).
declare -A may=(
  [common/base]=""
  [common/platform]="base"
  [common/net]="base platform"
  [common/json]="base"
  [common/secrets]="base platform json"
  [common/http]="base platform net json secrets"
  [common/client]="base platform net"
  [server/config]=""
  [server/jobs]="config"
  [server/remote]="config jobs"
  [server/context]="config jobs remote"
  [server/dispatch]="config jobs remote context"
  [server/web]="config jobs remote context dispatch"
  [server/api]="config jobs remote context dispatch"
  [server]="config jobs remote context dispatch web api"
)

bad=0
for folder in "${!may[@]}"; do
  dir="$root/$folder"
  [ -d "$dir" ] || continue
  program="${folder%%/*}"
  own="${folder#*/}"
  [ "$folder" = "$program" ] && own=""
  while IFS= read -r file; do
    case "$file" in *_test.cpp) continue ;; esac
    while IFS= read -r target; do
      # "common/http/x.h" -> folder "http"; "server/x.h" -> "" (the program's root).
      rest="${target#"$program"/}"
      [ "$rest" = "$target" ] && continue  # another program's or the kit's headers, checked there
      case "$rest" in */*) to="${rest%%/*}" ;; *) to="" ;; esac
      [ "$to" = "$own" ] && continue
      allowed=" ${may[$folder]} "
      if [[ "$allowed" != *" $to "* ]]; then
        echo "${file#"$root"/}: includes $target"
        bad=1
      fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
  done < <(find "$dir" -maxdepth 1 -type f \( -name '*.h' -o -name '*.cpp' \))
done
# The kit never includes a program.
while IFS= read -r hit; do
  echo "$hit"
  bad=1
done < <(grep -rn --include='*.h' --include='*.cpp' -E '^#include "(server|agent)/' "$root/common" 2>/dev/null |
         grep -v '/testing/' | sed "s#^$root/##" || true)
exit "$bad"
