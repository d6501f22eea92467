#!/usr/bin/env bash
# The server's job processor seen from outside, two builds side by side in one run: each real
# `pathvane` binary, in a folder of its own, holds 1,000 pending speed jobs spread evenly over 50
# registered agents, of which 40 answer every poll "pending" (poll_agent, which notes when each
# poll arrives) and 10 are silent; its first job tick (15 s after start) is then timed: from the
# first to the last poll reaching the answering agents, until every job file of theirs was
# written back, until the silent agents' jobs were written back ("failed"), with the server's
# peak threads and resident memory. Needs no root: everything runs on 127.0.0.1, free ports.
#
#   bench/job_processor.sh [BEFORE_PATHVANE] [AFTER_PATHVANE]
#
# BEFORE_PATHVANE defaults to a Release build of target pathvane made from the revision
# PV_BEFORE_REV (889a129) in a temporary git worktree; AFTER_PATHVANE to
# ${PATHVANE_BUILD:-build}/server/pathvane. poll_agent and silent_listener come from
# ${PATHVANE_BUILD:-build}/bench (built there when missing). Settings:
#   PV_TICK_LIMIT  seconds from the first poll after which the tick is no longer waited for (120)
#   PV_SILENT      listen: the silent agents accept in the kernel and never answer (default);
#                  refused: nothing listens on their ports, every connection is refused
#   PV_AGENTS, PV_SILENT_AGENTS, PV_JOBS   50, 10 and 1000
set -euo pipefail
bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo_root="$(dirname "$bench_dir")"
source "$repo_root/scripts/lib/shell_helpers.sh"
scratch_folder job-processor
worktree=""
remove_worktree() {
  [ -n "$worktree" ] || return 0
  git -C "$repo_root" worktree remove --force "$worktree" 2>/dev/null || true
  git -C "$repo_root" worktree prune 2>/dev/null || true
}
trap 'scratch_cleanup; remove_worktree' EXIT

die() { echo "$(basename "$0"): $*" >&2; exit 1; }
for tool in curl jq openssl ss git cmake; do command -v "$tool" >/dev/null || die "$tool missing: run scripts/install-deps.sh"; done

limit="${PV_TICK_LIMIT:-120}"
silent_mode="${PV_SILENT:-listen}"
agents="${PV_AGENTS:-50}"
silent_agents="${PV_SILENT_AGENTS:-10}"
jobs_total="${PV_JOBS:-1000}"
answering=$((agents - silent_agents))
case "$silent_mode" in listen | refused) ;; *) die "PV_SILENT is listen or refused, not $silent_mode" ;; esac
[ "$answering" -ge 1 ] && [ "$silent_agents" -ge 0 ] || die "PV_SILENT_AGENTS must be below PV_AGENTS"

build="$(cd "$repo_root" && realpath -m "${PATHVANE_BUILD:-build}")"
poll_agent="$build/bench/poll_agent"
listener="$build/bench/silent_listener"
if [ ! -x "$poll_agent" ] || [ ! -x "$listener" ]; then
  [ -f "$build/CMakeCache.txt" ] || die "no build in $build for poll_agent and silent_listener (scripts/build.sh $build)"
  cmake "$build" >/dev/null  # a new bench program needs the build configured again
  cmake --build "$build" -j "$(nproc)" --target poll_agent silent_listener >/dev/null
fi

# The two servers: given, or the revision before built here and this build.
before_label="${1:-}"
if [ -n "${1:-}" ]; then
  before_bin="$(realpath "$1")"
else
  rev="${PV_BEFORE_REV:-889a129}"
  before_label="$(git -C "$repo_root" rev-parse --short "$rev^{commit}")" || die "no revision $rev"
  worktree="$work/before-src"
  echo "building pathvane at $before_label (Release) in a temporary worktree ..."
  git -C "$repo_root" worktree add --detach "$worktree" "$rev" >/dev/null 2>&1 || die "git worktree add $rev failed"
  # The built-in files come from npm packages pinned by package-lock.json: this checkout's
  # when the lock is the same, else installed into the worktree.
  if [ -d "$repo_root/node_modules" ] && cmp -s "$worktree/package-lock.json" "$repo_root/package-lock.json"; then
    ln -s "$repo_root/node_modules" "$worktree/node_modules"
  else
    (cd "$worktree" && npm ci --no-audit --no-fund >"$work/before-npm.log" 2>&1) ||
      { tail -20 "$work/before-npm.log" >&2; die "npm ci in the worktree of $before_label failed"; }
  fi
  cmake -S "$worktree" -B "$worktree/build" -DCMAKE_BUILD_TYPE=Release >"$work/before-build.log" 2>&1 &&
    cmake --build "$worktree/build" -j "$(nproc)" --target pathvane >>"$work/before-build.log" 2>&1 ||
    { tail -20 "$work/before-build.log" >&2; die "the build of $before_label failed"; }
  before_bin="$worktree/build/server/pathvane"
fi
after_bin="$(realpath -m "${2:-$build/server/pathvane}")"
after_label="${2:-$after_bin}"
[ -n "${2:-}" ] || after_label="$(realpath --relative-to="$repo_root" "$after_bin" 2>/dev/null || echo "$after_bin")"
[ -x "$before_bin" ] || die "no server at $before_bin"
[ -x "$after_bin" ] || die "no server at $after_bin (build target pathvane into $build)"

now() { date +%s.%N; }
status_value() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status" 2>/dev/null; }
token="$(openssl rand -hex 16)"

# measure NAME BINARY: one server with its agents and jobs; leaves its figures in
# $work/NAME/figures as "key value" lines.
measure() {
  local name="$1" bin="$2" dir="$work/$1" i
  mkdir -p "$dir/agents" "$dir/jobs"
  cp "$bin" "$dir/pathvane"
  cp -r "$repo_root/pages" "$dir/pages"

  # The answering agents: one program serving every port.
  : >"$dir/arrivals"
  (cd "$dir/agents" && exec "$poll_agent" "$answering" "$token" "$dir/arrivals" >ports 2>stderr.log) &
  local agent_pid=$!
  pids+=("$agent_pid")
  for _ in $(seq 300); do [ -s "$dir/agents/ports" ] && break; kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
  local -a answer_ports silent_ports=()
  read -r -a answer_ports <"$dir/agents/ports" || die "poll_agent did not start: $(tail -3 "$dir/agents/stderr.log")"
  [ "${#answer_ports[@]}" -eq "$answering" ] || die "poll_agent gave ${#answer_ports[@]} ports, not $answering"

  # The silent agents: ports that accept and never answer, or ports where nothing listens.
  local listener_pid=""
  if [ "$silent_agents" -gt 0 ]; then
    if [ "$silent_mode" = listen ]; then
      "$listener" "$silent_agents" >"$dir/silent_ports" &
      listener_pid=$!
      pids+=("$listener_pid")
      for _ in $(seq 50); do [ -s "$dir/silent_ports" ] && break; sleep 0.1; done
      read -r -a silent_ports <"$dir/silent_ports" || die "silent_listener did not start"
    else
      for i in $(seq "$silent_agents"); do silent_ports+=("$(free_port)"); done
    fi
  fi

  # The registry: agent i is silent when i * silent / agents crosses a whole number, which
  # spreads the silent ones evenly (every fifth of 50 with 10 silent). Clear tokens are sealed by
  # the server at its start.
  local a=0 s=0 port
  : >"$dir/agent_kinds"
  for i in $(seq "$agents"); do
    if [ $(((i * silent_agents) % agents)) -lt "$silent_agents" ] && [ "$s" -lt "$silent_agents" ]; then
      port="${silent_ports[$s]}"
      s=$((s + 1))
      echo "$i silent" >>"$dir/agent_kinds"
    else
      port="${answer_ports[$a]}"
      a=$((a + 1))
      echo "$i answering" >>"$dir/agent_kinds"
    fi
    jq -cn --arg id "$i" --arg p "$port" --arg t "$token" \
      '{ID: $id, Name: ("agent-" + $id), FQDN: "127.0.0.1", Port: $p, AuthToken: $t, ConnectionType: "push", State: "pending"}'
  done | jq -s '{Agents: .}' >"$dir/config.json"

  # The jobs: PV_JOBS pending speed jobs, dealt out to the agents in turn, each fetched by its
  # agent from the next one; references are random version-4 UUIDs.
  for i in $(seq "$agents"); do mkdir -p "$dir/jobs/$i"; done
  openssl rand -hex $((16 * jobs_total)) | fold -w 32 | awk -v agents="$agents" -v dir="$dir/jobs" '
    BEGIN { while ((getline line < ARGV[1]) > 0) { split(line, f, " "); kind[f[1]] = f[2] }; ARGV[1] = "" }
    {
      h = $0; id = (NR - 1) % agents + 1; from = id % agents + 1
      ref = substr(h, 1, 8) "-" substr(h, 9, 4) "-4" substr(h, 14, 3) "-" \
            substr("89ab", index("0123456789abcdef", substr(h, 17, 1)) % 4 + 1, 1) substr(h, 18, 3) "-" substr(h, 21, 12)
      file = dir "/" id "/" ref ".json"
      printf "{\"ID\":\"%s/%s\",\"Type\":\"speed\",\"State\":\"pending\",\"Source\":\"%d (agent-%d)\",\"Destination\":\"%d (agent-%d)\",\"Port\":\"\",\"Duration\":\"10\",\"RTT\":\"\",\"Speed\":\"\",\"Size\":\"\",\"Status\":\"\",\"Updated\":\"0001-01-01T00:00:00Z\"}", id, ref, from, from, id, id > file
      close(file)
      print id "/" ref ".json", kind[id]
    }' "$dir/agent_kinds" - >"$dir/job_kinds"

  # The server, and a sampler of its threads and memory (every 0.1 s) and of the job files
  # written since its start (every 0.2 s).
  local server_port started server_pid sampler
  server_port="$(free_port)"
  touch "$dir/start_marker"
  started="$(now)"
  (cd "$dir" && PATHVANE_CRYPT_KEY="$(openssl rand -hex 32)" PATHVANE_SESSION_KEY="$(openssl rand -hex 16)" \
    PATHVANE_ADMIN_PASSWORD="$(openssl rand -hex 8)" exec ./pathvane -port "$server_port" >stdout.log 2>stderr.log) &
  server_pid=$!
  pids+=("$server_pid")
  : >"$dir/samples"
  : >"$dir/writes"
  ( n=0
    while kill -0 "$server_pid" 2>/dev/null; do
      echo "$(now) $(status_value "$server_pid" Threads) $(status_value "$server_pid" VmRSS)" >>"$dir/samples"
      # A temporary file renamed away between listing and reading makes find fail: the next
      # sample sees the job file itself.
      if [ $((n % 2)) -eq 0 ]; then
        find "$dir/jobs" -type f -newer "$dir/start_marker" -printf '%T@ %P\n' >>"$dir/writes" 2>/dev/null || true
      fi
      n=$((n + 1))
      sleep 0.1
    done ) &
  sampler=$!
  pids+=("$sampler")

  # Wait for the first poll, then until every job was written back or the limit has passed.
  local first="" deadline answering_jobs silent_jobs done_answering done_silent
  answering_jobs=$(awk '$2 == "answering"' "$dir/job_kinds" | wc -l)
  silent_jobs=$((jobs_total - answering_jobs))
  deadline=$(awk -v s="$started" -v l="$limit" 'BEGIN { printf "%.3f", s + 15 + l }')
  while :; do
    kill -0 "$server_pid" 2>/dev/null || die "$name: the server ended: $(tail -3 "$dir/stderr.log")"
    if [ -z "$first" ] && [ -s "$dir/arrivals" ]; then
      first="$(awk 'NR == 1 { print $1 }' "$dir/arrivals")"
      deadline=$(awk -v s="$first" -v l="$limit" 'BEGIN { printf "%.3f", s + l }')
    fi
    read -r done_answering done_silent < <(awk 'FNR == NR { kind[$1] = $2; next } !seen[$2]++ { n[kind[$2]]++ }
      END { print n["answering"] + 0, n["silent"] + 0 }' "$dir/job_kinds" "$dir/writes")
    [ "$done_answering" -ge "$answering_jobs" ] && [ "$done_silent" -ge "$silent_jobs" ] && break
    awk -v t="$(now)" -v d="$deadline" 'BEGIN { exit !(t > d) }' && break
    sleep 0.2
  done
  sleep 0.3  # one more sample of the files and the process
  local stopped
  stopped="$(now)"
  kill -TERM "$sampler" "$server_pid" "$agent_pid" ${listener_pid:+"$listener_pid"} 2>/dev/null || true
  wait "$sampler" "$server_pid" "$agent_pid" ${listener_pid:+"$listener_pid"} 2>/dev/null || true

  # The figures. A job's write-back is the first modification of its file seen after the start;
  # a poll's arrival the first request for its reference.
  {
    echo "started $started"
    echo "first ${first:-none}"
    echo "stopped $stopped"
    awk -v first="${first:-0}" -v limit="$limit" '
      !($3 in a) { a[$3] = $1; if (first == 0 || $1 - first <= limit) { n++; if ($1 > last) last = $1 } }
      $4 != 1 { bad++ }
      END { printf "polled %d\npoll_last %s\nbad_token %d\nrequests %d\n", n, (n ? last - first : "none"), bad, NR }' "$dir/arrivals"
    awk -v first="${first:-0}" -v limit="$limit" 'FNR == NR { kind[$1] = $2; next }
      !($2 in w) { w[$2] = $1 }
      END {
        for (f in w) { k = kind[f]; d = w[f] - first; if (d > limit) continue; n[k]++; if (d > last[k]) last[k] = d }
        printf "written_answering %d\nlast_answering %s\nwritten_silent %d\nlast_silent %s\n",
          n["answering"], ("answering" in n ? last["answering"] : "none"), n["silent"], ("silent" in n ? last["silent"] : "none")
      }' "$dir/job_kinds" "$dir/writes"
    # What the written files hold: the answering agents' jobs refreshed, the silent ones failed.
    awk 'FNR == NR { kind[$1] = $2; next }
      { f = FILENAME; sub(/.*\/jobs\//, "", f)
        if (kind[f] == "answering" && $0 ~ /"State":"pending"/ && $0 !~ /"Updated":"0001-01-01T00:00:00Z"/) ok_a++
        if (kind[f] == "silent" && $0 ~ /"Status":"failed"/) ok_s++ }
      END { printf "refreshed_answering %d\nfailed_silent %d\n", ok_a, ok_s }' "$dir/job_kinds" "$dir"/jobs/*/*.json
    awk -v first="${first:-0}" '
      { if ($2 > pt) pt = $2; if ($3 > pr) pr = $3; if (first != 0 && $1 < first) { bt = $2; br = $3 } }
      END { printf "peak_threads %d\npeak_rss_kb %d\nthreads_before %s\nrss_before_kb %s\n", pt, pr, bt, br }' "$dir/samples"
    echo "answering_jobs $answering_jobs"
    echo "silent_jobs $silent_jobs"
  } >"$dir/figures"
}

fig() { awk -v k="$2" '$1 == k { print $2 }' "$work/$1/figures"; }
seconds_of() { [ "$1" = none ] && echo "-" || awk -v v="$1" 'BEGIN { printf "%.2f s", v }'; }

# cell NAME ROW: one table cell for a build.
cell() {
  local n="$1" first
  first="$(fig "$n" first)"
  case "$2" in
    first) [ "$first" = none ] && echo "no poll" || awk -v f="$first" -v s="$(fig "$n" started)" 'BEGIN { printf "%.2f s", f - s }' ;;
    polls) echo "$(seconds_of "$(fig "$n" poll_last)") ($(fig "$n" polled) of $(fig "$n" answering_jobs))" ;;
    answering) written_cell "$n" answering ;;
    silent) written_cell "$n" silent ;;
    threads) echo "$(fig "$n" peak_threads) (before the tick $(fig "$n" threads_before))" ;;
    rss) awk -v p="$(fig "$n" peak_rss_kb)" -v b="$(fig "$n" rss_before_kb)" 'BEGIN { printf "%.1f MB (before %.1f MB)", p / 1024, b / 1024 }' ;;
    files) echo "$(fig "$n" refreshed_answering) refreshed, $(fig "$n" failed_silent) failed" ;;
    bad) echo "$(fig "$n" bad_token) of $(fig "$n" requests)" ;;
  esac
}
written_cell() {
  local n="$1" k="$2" done total
  done="$(fig "$n" "written_$k")"
  total="$(fig "$n" "${k}_jobs")"
  if [ "$done" -ge "$total" ]; then
    seconds_of "$(fig "$n" "last_$k")"
  else
    echo "cap ${limit} s: $done of $total written within the cap"
  fi
}

echo "job processor: $jobs_total pending speed jobs, $agents agents ($answering answering \"pending\", $silent_agents silent: $silent_mode), first tick, limit ${limit} s; $(nproc) CPUs"
echo "measuring before: $before_bin"
measure before "$before_bin"
echo "measuring after: $after_bin"
measure after "$after_bin"

row() { printf '%-42s | %-44s | %-44s\n' "$1" "$2" "$3"; }
echo
row "figure (times from the first poll)" "before ($before_label)" "after ($after_label)"
row "$(printf '%.42s' --------------------------------------------------------------)" \
  "$(printf '%.44s' ----------------------------------------------------------)" "$(printf '%.44s' ----------------------------------------------------------)"
row "first poll after the server's start" "$(cell before first)" "$(cell after first)"
row "last poll reaching an answering agent" "$(cell before polls)" "$(cell after polls)"
row "answering agents' jobs written back" "$(cell before answering)" "$(cell after answering)"
row "silent agents' jobs written back" "$(cell before silent)" "$(cell after silent)"
row "job files: pending refreshed / failed" "$(cell before files)" "$(cell after files)"
row "server peak threads" "$(cell before threads)" "$(cell after threads)"
row "server peak VmRSS" "$(cell before rss)" "$(cell after rss)"
row "polls with a wrong token / all requests" "$(cell before bad)" "$(cell after bad)"
