#!/usr/bin/env bash
# Runs every fuzz target longer than the test command does (default 300 s each) and prints its
# executions and coverage; the seed corpus in fuzz/corpus/ stays as committed.
#   bench/fuzz.sh [SECONDS]
set -euo pipefail
exec "$(dirname "$0")/../scripts/fuzz.sh" "${1:-300}"
