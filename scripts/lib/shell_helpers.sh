# Shell helpers shared by the scripts of scripts/ and bench/ (sourced, not run): a free loopback
# port, a scratch folder whose processes and files go on exit, and the median of numbers.

# free_port: a TCP port from 20000-49999 that nothing listens on now; drawn at random, since
# other runs of tests and benchmarks share this machine.
free_port() {
  local port=$((20000 + RANDOM % 30000))
  while ss -Hltn "sport = :$port" | grep -q .; do port=$((20000 + RANDOM % 30000)); done
  echo "$port"
}

# scratch_folder NAME: makes $work, a temporary folder /tmp/pathvane-NAME-XXXXXX, and an empty
# list $pids; on exit every process whose id the script added to $pids is stopped and waited
# for, then $work is removed. A script that needs more on exit calls scratch_cleanup from its
# own trap.
scratch_folder() {
  work="$(mktemp -d "/tmp/pathvane-$1-XXXXXX")"
  pids=()
  trap scratch_cleanup EXIT
}
scratch_cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# median: the median of the numbers on standard input, one a line (0 when there are none).
median() {
  sort -g | awk '{v[NR] = $1} END {if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# median_of VALUES...: the median of the numbers given.
median_of() { printf '%s\n' "$@" | median; }
