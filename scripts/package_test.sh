#!/usr/bin/env bash
# Builds the Debian packages in a build folder (default build/) and checks them: their file lists
# and control fields, stripped programs, the units (systemd-analyze verify and security), and an
# install into a scratch root with the package's own maintainer scripts, where both services
# start under systemd in a container and each program again as its unit runs it (working folder,
# service user, capabilities, settings file), in a network namespace of its own; then a
# reinstall, a removal and a purge. Needs root (dpkg into a root, unshare, systemd-nspawn).
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build}" && pwd)"

if [ "$(id -u)" -ne 0 ]; then
  echo "package test: needs root" >&2
  exit 1
fi
# Everything below runs in a new network namespace: only its own loopback, and a
# net.ipv4.ping_group_range of "1 0", so a ping succeeds only through CAP_NET_RAW. Its own mount
# namespace takes the bind mounts of the container below.
if [ -z "${PATHVANE_PACKAGE_TEST_NETNS:-}" ]; then
  exec unshare --net --mount env PATHVANE_PACKAGE_TEST_NETNS=1 bash "$0" "$build"
fi
ip link set lo up

failures=0
pass() { echo "ok    $*"; }
fail() { echo "FAIL  $*"; failures=$((failures + 1)); }
check() {  # description command...
  local what="$1"; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

. scripts/lib/shell_helpers.sh
scratch_folder package-test

# ---- the packages build
rm -rf "$build/packages"
(cd "$build" && cpack >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
server_deb="$build/packages/pathvane_0.1_amd64.deb"
agent_deb="$build/packages/pathvane-agent_0.1_amd64.deb"
check "cpack made both packages" test -f "$server_deb" -a -f "$agent_deb"

# ---- file lists and control fields
files_of() { dpkg-deb -c "$1" | awk '{ print $1, $2, $6 }' | sort; }
expected_files() {  # name [extra lines]
  local name="$1"; shift
  {
    printf '%s\n' "drwxr-xr-x root/root ./etc/" "drwxr-xr-x root/root ./etc/default/" \
      "-rw-r--r-- root/root ./etc/default/$name" "drwxr-xr-x root/root ./lib/" \
      "drwxr-xr-x root/root ./lib/systemd/" "drwxr-xr-x root/root ./lib/systemd/system/" \
      "-rw-r--r-- root/root ./lib/systemd/system/$name.service" "drwxr-xr-x root/root ./opt/" \
      "drwxr-xr-x root/root ./opt/$name/" "-rwxr-xr-x root/root ./opt/$name/$name" "$@"
  } | sort
}
pages=("drwxr-xr-x root/root ./opt/pathvane/pages/")
for f in pages/*.tmpl pages/favicon.ico; do pages+=("-rw-r--r-- root/root ./opt/pathvane/$f"); done
check "server package holds the program, its pages, unit and settings file and nothing else" \
  diff <(expected_files pathvane "${pages[@]}") <(files_of "$server_deb")
check "agent package holds the program, unit and settings file and nothing else" \
  diff <(expected_files pathvane-agent) <(files_of "$agent_deb")

field_is() { [ "$(dpkg-deb -f "$1" "$2")" = "$3" ]; }
depends_on() {  # deb package...
  local deps; deps="$(dpkg-deb -f "$1" Depends)"; shift
  for p in "$@"; do
    [[ ", $deps," == *", $p "* || ", $deps," == *", $p,"* ]] || { echo "  Depends lacks $p: $deps"; return 1; }
  done
}
for deb in "$server_deb" "$agent_deb"; do
  name="$(basename "$deb" | cut -d_ -f1)"
  check "$name: Package, Version, Architecture, Section" eval \
    'field_is "$deb" Package "$name" && field_is "$deb" Version 0.1 &&
     field_is "$deb" Architecture "$(dpkg --print-architecture)" && field_is "$deb" Section net'
  check "$name: maintainer scripts and conffiles" \
    bash -c "dpkg-deb --ctrl-tarfile '$deb' | tar -t | sort | tr '\n' ' ' | grep -qx '\./conffiles \./control \./md5sums \./postinst \./postrm \./prerm '"
  check "$name: the settings file is a conffile" \
    bash -c "dpkg-deb --ctrl-tarfile '$deb' | tar -xO ./conffiles | grep -qx /etc/default/$name"
done
check "server: dependencies from its shared libraries" depends_on "$server_deb" passwd libc6 libssl3 libcrypt1 libctemplate3 libcurl4 libstdc++6
check "agent: dependencies from its shared libraries" depends_on "$agent_deb" passwd libc6 libssl3 libcrypt1 libstdc++6

unpacked="$work/unpacked"
dpkg-deb -x "$server_deb" "$unpacked"
dpkg-deb -x "$agent_deb" "$unpacked"
stripped() { ! readelf -S "$1" | grep -qE ' \.(symtab|debug_[a-z]+) '; }
check "server program is stripped" stripped "$unpacked/opt/pathvane/pathvane"
check "agent program is stripped" stripped "$unpacked/opt/pathvane-agent/pathvane-agent"

# ---- the units. The scratch root has no systemd of its own, so the host's units (targets) are
# copied in for verify to resolve the units' dependencies.
cp -rn /lib/systemd/system/. "$unpacked/lib/systemd/system/"
for name in pathvane pathvane-agent; do
  unit="$unpacked/lib/systemd/system/$name.service"
  check "$name.service passes systemd-analyze verify" \
    systemd-analyze verify --root="$unpacked" "$unit"
  # Both units score 1.4 ("OK"); a loosened sandbox passes 2.0 and fails here. Below 1.0
  # ("SAFE") needs a private network or no Internet sockets, which a network tester cannot take.
  if systemd-analyze security --offline=yes --root="$unpacked" --threshold=20 "$unit" >"$work/security.txt" 2>&1; then
    pass "$name.service: $(grep -o 'Overall exposure level.*' "$work/security.txt")"
  else
    fail "$name.service security: $(grep -o 'Overall exposure level.*' "$work/security.txt" || cat "$work/security.txt")"
  fi
done

# ---- install into a scratch root with the package's maintainer scripts
root="$work/root"
mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
chmod 755 "$work" "$root"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The host's users and groups, so that the new service users take ids that are free here too;
# no password hash is copied.
cp /etc/passwd /etc/group "$root/etc/"
cut -d: -f1 /etc/passwd | sed 's/$/:*:19000:0:99999:7:::/' >"$root/etc/shadow"
cut -d: -f1 /etc/group | sed 's/$/:*::/' >"$root/etc/gshadow"
chmod 600 "$root/etc/shadow" "$root/etc/gshadow"

dpkg_root() {  # dpkg arguments...
  dpkg --root="$root" --force-script-chrootless --force-depends "$@" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; return 1; }
}
check "first install into the scratch root" dpkg_root -i "$server_deb" "$agent_deb"
check "first install prints how to read the generated secrets" \
  grep -q 'sudo runuser -u pathvane -- /opt/pathvane/pathvane -show-token' "$work/dpkg.log"
check "first install prints where the agent's token is" \
  grep -q 'grep AuthToken /opt/pathvane-agent/config.json' "$work/dpkg.log"

id_in() { awk -F: -v n="$2" '$1 == n { print $3; exit }' "$1"; }
for name in pathvane pathvane-agent; do
  uid="$(id_in "$root/etc/passwd" "$name")"
  check "$name: system user made, with no login shell" \
    bash -c "[ -n '$uid' ] && [ '$uid' -lt 1000 ] && ! grep -q ':$uid:' /etc/passwd &&
             grep -q '^$name:x:$uid:.*:/opt/$name:/usr/sbin/nologin$' '$root/etc/passwd'"
  check "$name: folder is root's, writable by the service's group, sticky" \
    bash -c "[ \"\$(stat -c '%a %u %g' '$root/opt/$name')\" = \"1770 0 $(id_in "$root/etc/group" "$name")\" ]"
done

# One value of a unit's [Service] setting.
unit_value() { sed -n "s/^$2=//p" "$root/lib/systemd/system/$1.service" | tail -1; }
# Capabilities in setpriv's form: "CAP_NET_RAW CAP_X" -> "-all,+net_raw,+x".
caps_of() { echo "-all$(unit_value "$1" "$2" | tr 'A-Z' 'a-z' | sed 's/cap_/,+/g; s/ //g')"; }

# ---- first start under systemd: a container (systemd-nspawn) boots systemd as its PID 1 on the
# host's /usr with an empty root, the scratch root's users, settings, units and /opt bound in,
# and a private network. Its one job, pathvane-check.service, pulls in both services, checks them
# from inside and powers the container off.
check_dir="$work/check"
os_dir="$work/os"
mkdir -p "$check_dir" "$os_dir/usr" "$os_dir/etc"
cp /etc/os-release "$os_dir/etc/"
cat >"$check_dir/pathvane-check.service" <<'UNIT'
[Unit]
Wants=pathvane.service pathvane-agent.service
After=pathvane.service pathvane-agent.service
[Service]
Type=oneshot
ExecStart=/bin/bash /check/inside.sh
ExecStopPost=/usr/bin/systemctl poweroff --no-block
UNIT
cat >"$check_dir/inside.sh" <<'INSIDE'
exec >/check/result 2>&1
say() { if "${@:2}"; then echo "ok    systemd: $1"; else echo "FAIL  systemd: $1"; fi; }
port_of() { sed -n 's/^PATHVANE_PORT=//p' "/etc/default/$1"; }
ready() { for _ in $(seq 1 100); do curl -ksf "https://127.0.0.1:$1/info" >/dev/null && return 0; sleep 0.1; done; return 1; }
status_is() { grep -qx "$2:[[:space:]]*$3" "/proc/$1/status"; }
# Runs a command in the service's own mount namespace as its user.
in_service() { nsenter -t "$pid" -m -S "$(stat -c %u "/proc/$pid")" -G "$(stat -c %g "/proc/$pid")" "$@" 2>/dev/null; }
# Whether the mount that holds a path is read-only ("ro") or writable ("rw") in the service's view.
mount_is() { in_service findmnt -n -o OPTIONS --target "$1" | grep -q "^$2,"; }
for n in pathvane pathvane-agent; do
  port="$(port_of "$n")"
  say "$n started at boot and answers /info" ready "$port"
  pid="$(systemctl show -p MainPID --value "$n")"
  say "$n is active as user $n" test "$(systemctl is-active "$n")/$(stat -c %U "/proc/$pid")" = "active/$n"
  # CAP_NET_BIND_SERVICE (10) and CAP_NET_RAW (13), nothing else; no new privileges; a filter.
  say "$n holds only its two capabilities, no new privileges, a system call filter" eval \
    'status_is $pid CapEff 0000000000002400 && status_is $pid CapAmb 0000000000002400 &&
     status_is $pid CapBnd 0000000000002400 && status_is $pid NoNewPrivs 1 && status_is $pid Seccomp 2'
  say "$n sees the file system read-only but its folder, its program read-only inside it" eval \
    'mount_is / ro && mount_is /var ro && mount_is /opt/$n rw && mount_is /opt/$n/$n ro &&
     in_service touch /opt/$n/.probe && in_service rm /opt/$n/.probe'
  touch /tmp/.outside
  say "$n has its own /tmp and no home folders" eval \
    '! in_service test -e /tmp/.outside && in_service touch /tmp/.probe &&
     [ "$(in_service findmnt -n -o TARGET --target /home)" = /home ] && mount_is /home ro'
  say "$n logs into the journal" eval 'journalctl -u $n --no-pager | grep -q "written cert.pem"'
done
token="$(sed -n 's/^ *"AuthToken": "\(.*\)",$/\1/p' /opt/pathvane-agent/config.json)"
answer="$(curl -ks -H 'Content-Type: application/json' -H "Authorization: Bearer $token" \
  -d '{"hostname":"127.0.0.1"}' "https://127.0.0.1:$(port_of pathvane-agent)/rest/v1/ping")"
say "the agent service pings 127.0.0.1" eval '[[ "$answer" == *\"status\":\"up\"* ]] || { echo "  $answer"; false; }'
say "the server service renders its home page" eval 'curl -ksf "https://127.0.0.1:$(port_of pathvane)/" | grep -q "<html"'
echo "checks done"
INSIDE
mount --bind /usr "$os_dir/usr"
binds=()
for f in passwd group shadow gshadow; do binds+=(--bind="$root/etc/$f:/etc/$f"); done
for name in pathvane pathvane-agent; do
  binds+=(--bind-ro="$root/lib/systemd/system/$name.service:/etc/systemd/system/$name.service")
done
binds+=(--bind="$root/etc/default:/etc/default" --bind="$root/opt:/opt" --bind="$check_dir:/check"
        --bind-ro="$check_dir/pathvane-check.service:/etc/systemd/system/pathvane-check.service")
# No network in the container to wait for; its first-boot questions are skipped.
timeout 120 systemd-nspawn --quiet --keep-unit --register=no --private-network --volatile=yes \
  -D "$os_dir" "${binds[@]}" --boot systemd.unit=pathvane-check.service systemd.firstboot=off \
  systemd.mask=systemd-networkd-wait-online.service systemd.mask=systemd-networkd.service \
  </dev/null >"$work/container.log" 2>&1 || true
umount "$os_dir/usr"
if grep -q '^checks done$' "$check_dir/result" 2>/dev/null; then
  grep -v '^checks done$' "$check_dir/result"
  failures=$((failures + $(grep -c '^FAIL' "$check_dir/result" || true)))
else
  fail "systemd container ran its checks (see $work/container.log)"
  tail -30 "$work/container.log"
fi

# Starts one program as its unit would: the unit's user, group, working folder, settings file,
# umask, capability sets and no new privileges, with the scratch root in front of its paths.
# Without capabilities when $2 is "nocaps".
start_service() {  # name [nocaps]
  local name="$1" caps ambient
  local user; user="$(unit_value "$name" User)"
  local uid; uid="$(id_in "$root/etc/passwd" "$user")"
  local gid; gid="$(id_in "$root/etc/group" "$(unit_value "$name" Group)")"
  local env_file; env_file="$root$(unit_value "$name" EnvironmentFile)"
  local port; port="$(sed -n 's/^PATHVANE_PORT=//p' "$env_file")"
  local exec_start; exec_start="$(unit_value "$name" ExecStart)"
  exec_start="$root${exec_start//'${PATHVANE_PORT}'/$port}"
  caps="$(caps_of "$name" CapabilityBoundingSet)"
  ambient="$(caps_of "$name" AmbientCapabilities)"
  [ "${2:-}" != nocaps ] || ambient="-all"
  # shellcheck disable=SC2086  # ExecStart is split into words, as systemd does
  (cd "$root$(unit_value "$name" WorkingDirectory)" && umask "$(unit_value "$name" UMask)" &&
   exec setpriv --reuid="$uid" --regid="$gid" --clear-groups --no-new-privs \
     --bounding-set="$caps" --inh-caps="$ambient" --ambient-caps="$ambient" \
     $exec_start >>"$work/$name.log" 2>&1) &
  pids+=("$!")
  started_pid="$!"
  started_port="$port"
}
stop_service() { kill "$started_pid" 2>/dev/null || true; wait "$started_pid" 2>/dev/null || true; }
wait_ready() {  # port
  for _ in $(seq 1 200); do
    curl -ksf "https://127.0.0.1:$1/info" >/dev/null && return 0
    sleep 0.1
  done
  return 1
}
agent_ping() {  # port token
  curl -ks -H 'Content-Type: application/json' -H "Authorization: Bearer $2" \
    -d '{"hostname":"127.0.0.1"}' "https://127.0.0.1:$1/rest/v1/ping"
}

# The port is set in the settings file alone; the network namespace is this test's own, so any
# port in it is free.
set_port() { sed -i "s/^PATHVANE_PORT=.*/PATHVANE_PORT=$2/" "$root/etc/default/$1"; }
server_port="$(free_port)"
agent_port=$((server_port + 1))
set_port pathvane "$server_port"
set_port pathvane-agent "$agent_port"

start_service pathvane
check "server answers /info from its installed layout on the port of its settings file" wait_ready "$server_port"
check "server renders its home page from pages/ in its working folder" \
  bash -c "curl -ksf https://127.0.0.1:$server_port/ | grep -q '<html'"
server_pid="$started_pid"

start_service pathvane-agent
check "agent answers /info from its installed layout" wait_ready "$agent_port"
agent_dir="$root/opt/pathvane-agent"
token="$(sed -n 's/^ *"AuthToken": "\(.*\)",$/\1/p' "$agent_dir/config.json")"
answer="$(agent_ping "$agent_port" "$token")"
check "agent, unprivileged with CAP_NET_RAW, pings 127.0.0.1" \
  bash -c "[[ '$answer' == *'\"status\":\"up\"'* ]] || { echo '  $answer'; false; }"
stop_service

start_service pathvane-agent nocaps
wait_ready "$agent_port" || true
answer="$(agent_ping "$agent_port" "$token")"
check "without CAP_NET_RAW the same ping is down (the capability is what makes it work)" \
  bash -c "[[ '$answer' == *'\"status\":\"down\"'* ]] || { echo '  $answer'; false; }"
stop_service
started_pid="$server_pid"; stop_service

uid="$(id_in "$root/etc/passwd" pathvane)"
state_ok() {  # folder uid files...
  local dir="$1" owner="$2"; shift 2
  for f in "$@"; do
    [ "$(stat -c '%u %a' "$dir/$f")" = "$owner 600" ] || { echo "  $f: $(stat -c '%u %a' "$dir/$f")"; return 1; }
  done
}
check "server state made by the service user, mode 0600" \
  state_ok "$root/opt/pathvane" "$uid" config.json secrets.json cert.pem key.pem
check "agent state made by the service user, mode 0600" \
  state_ok "$agent_dir" "$(id_in "$root/etc/passwd" pathvane-agent)" config.json secrets.json cert.pem key.pem
as_user() { setpriv --reuid="$uid" --regid="$(id_in "$root/etc/group" pathvane)" --clear-groups "$@" 2>/dev/null; }
program_is_safe() {
  cd "$root/opt/pathvane" || return 1
  ! as_user sh -c 'echo x >> pathvane' && ! as_user mv pathvane moved &&
    ! as_user rm -f pages/base.tmpl && ! as_user mv pages moved && [ -x pathvane ] && [ -f pages/base.tmpl ]
  local ok=$?
  cd - >/dev/null
  return $ok
}
check "the service user can neither change nor replace its program or pages" program_is_safe

# ---- reinstall and removal keep the state; purge removes it
sums() { (cd "$root/opt" && sha256sum pathvane/config.json pathvane/secrets.json pathvane/cert.pem \
  pathvane/key.pem pathvane-agent/config.json pathvane-agent/secrets.json pathvane-agent/cert.pem \
  pathvane-agent/key.pem); }
before="$(sums)"
state_kept() { [ "$before" = "$(sums)" ]; }
# The note's way to read the server token: as the service user, from any folder; the log shows
# the token's first four characters. It leaves the state as it was (checked with the reinstall).
shown="$(cd / && as_user "$root/opt/pathvane/pathvane" -show-token)"
check "-show-token as the service user prints the token the log names" \
  grep -q "Auth Token: ${shown:0:4}…" "$work/pathvane.log"
echo "# changed" >>"$root/etc/default/pathvane"
check "reinstall of both packages" dpkg_root -i "$server_deb" "$agent_deb"
check "reinstall keeps config.json, secrets.json and the certificates byte for byte" state_kept
check "reinstall keeps the operator's settings file" grep -q '^# changed' "$root/etc/default/pathvane"
check "reinstall prints no first-install note" bash -c "! grep -q -- '-show-token' '$work/dpkg.log'"
start_service pathvane
check "server starts again after the reinstall" wait_ready "$server_port"
stop_service

check "removal of both packages" dpkg_root -r pathvane pathvane-agent
check "removal keeps the state" state_kept
check "removal takes the programs" test ! -e "$root/opt/pathvane/pathvane" -a ! -e "$agent_dir/pathvane-agent"
check "purge of both packages" dpkg_root -P pathvane pathvane-agent
check "purge removes the state folders and settings files" \
  test ! -e "$root/opt/pathvane" -a ! -e "$agent_dir" -a ! -e "$root/etc/default/pathvane"

if ((failures)); then
  echo "package test: $failures failed"
  for f in "$work"/*.log; do echo "== $f"; tail -20 "$f"; done
  exit 1
fi
echo "package test: all passed"
