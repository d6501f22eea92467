# Sourced by scripts that start programs: `scratch_folder NAME` makes $work, a temporary folder,
# and on exit ends every process whose id the script added to $pids, then removes $work.
scratch_folder() {
  work="$(mktemp -d "/tmp/pathvane-$1-XXXXXX")"
  pids=()
  trap scratch_cleanup EXIT
}
scratch_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
