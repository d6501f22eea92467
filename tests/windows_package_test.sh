#!/usr/bin/env bash
# The Windows installer as scripts/package-windows.sh builds it on Debian: its tables read back
# with msiinfo, the program inside it with its version record, and both signed with a throw-away
# key made here (and checked against a second key that signed nothing).
#   tests/windows_package_test.sh WINDOWS_BUILD_DIR
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "$1")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...: runs the command, counts a failure when it fails
  local what="$1"
  shift
  if "$@" >"$work/check.log" 2>&1; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    sed 's/^/    /' "$work/check.log"
    failures=$((failures + 1))
  fi
}

for who in signer stranger; do
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/$who.key" -out "$work/$who.pem" -days 2 \
    -subj "/CN=Pathvane test $who" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
done
msi="$(PATHVANE_SIGN_CERT="$work/signer.pem" PATHVANE_SIGN_KEY="$work/signer.key" \
  "$root/scripts/package-windows.sh" "$build" "$work/signed")"
unsigned="$("$root/scripts/package-windows.sh" "$build" "$work/unsigned")"
version="$(cat "$build/agent/version.txt")"

# row TABLE FIELD...: the table has a row of exactly these fields, tab-separated.
row() {
  local table="$1" line
  shift
  line="$(printf '%s\t' "$@")"
  msiinfo export "$msi" "$table" | tr -d '\r' | grep -qxF -- "${line%$'\t'}" ||
    { echo "no row '${line%$'\t'}' in $table:"; msiinfo export "$msi" "$table"; return 1; }
}
# sequence ACTION: the action's number in the install sequence.
sequence() { msiinfo export "$msi" InstallExecuteSequence | tr -d '\r' | awk -F'\t' -v a="$1" '$1 == a { print $3 }'; }
in_order() {  # in_order ACTION...: the actions come in this order
  local prev=0 a n
  for a in "$@"; do
    n="$(sequence "$a")"
    [ -n "$n" ] && [ "$n" -gt "$prev" ] || { echo "$a is at '${n}', not after $prev"; return 1; }
    prev="$n"
  done
}

size="$(stat -c %s "$build/agent/pathvane-agent.exe")"
check "the program under Program Files\\Pathvane Agent, 64-bit" \
  sh -c "$(declare -f row); msi='$msi'
    row Directory INSTALLFOLDER ProgramFiles64Folder 'Pathvane Agent' &&
    row Component AgentProgram '{F00FA4AA-376A-41E4-AF44-9EEA2EF96E73}' INSTALLFOLDER 256 '' AgentExe &&
    msiinfo export \"\$msi\" File | grep -q '^AgentExe	AgentProgram	pathvane-agent.exe	' &&
    msiinfo suminfo \"\$msi\" | grep -qx 'Template: x64;1033'"
check "the service is stopped at install and uninstall and started after install" \
  row ServiceControl AgentService PathvaneAgent 35 '' 1 AgentProgram
check "the program registers the service and the firewall rule gets the port" \
  sh -c "$(declare -f row); msi='$msi'
    row CustomAction RegisterService 3090 AgentExe '-install -port [PORT]' '' &&
    row CustomAction ClearFirewallRule 3186 NETSH 'advfirewall firewall delete rule name=\"Pathvane Agent\"' '' &&
    row CustomAction SetNetsh 2099 NETSH '[System64Folder]netsh.exe' '' &&
    row CustomAction AddFirewallRule 3122 NETSH 'advfirewall firewall add rule name=\"Pathvane Agent\" dir=in action=allow protocol=TCP localport=[PORT] program=\"[#AgentExe]\"' '' &&
    row CustomAction RemoveService 3154 AgentExe '-uninstall' '' &&
    row CustomAction RemoveFirewallRule 3186 NETSH 'advfirewall firewall delete rule name=\"Pathvane Agent\"' ''"
check "removal before the files go, registration after they came, before the services start" \
  in_order InstallValidate RemoveExistingProducts SetNetsh StopServices RemoveService RemoveFirewallRule RemoveFiles \
    InstallFiles RegisterService ClearFirewallRule AddFirewallRule StartServices
check "every install registers, only a last removal removes" \
  sh -c "$(declare -f row); msi='$msi'
    row InstallExecuteSequence RegisterService 'NOT Installed' 4010 &&
    row InstallExecuteSequence AddFirewallRule 'NOT Installed' 4020 &&
    row InstallExecuteSequence RemoveService 'REMOVE=\"ALL\" AND NOT UPGRADINGPRODUCTCODE' 1910"
check "older versions are upgraded, newer ones refuse the install" \
  sh -c "$(declare -f row); msi='$msi'
    row Upgrade '{3F2E9542-2FBB-4DA4-A018-7EF08B54C93B}' 0.0.0 '$version' '' 256 '' WIX_UPGRADE_DETECTED &&
    row Upgrade '{3F2E9542-2FBB-4DA4-A018-7EF08B54C93B}' '$version' '' '' 2 '' WIX_DOWNGRADE_DETECTED &&
    row LaunchCondition 'NOT WIX_DOWNGRADE_DETECTED' 'A newer Pathvane Agent is already installed.'"
check "PORT defaults to 8443, is remembered for upgrades and reaches the elevated install" \
  sh -c "$(declare -f row); msi='$msi'
    row Property PORT 8443 && row Property ProductVersion '$version' &&
    row Property SecureCustomProperties 'PORT;WIX_UPGRADE_DETECTED;WIX_DOWNGRADE_DETECTED' &&
    row AppSearch PORT RememberedPort &&
    row RegLocator RememberedPort 2 'Software\\Pathvane\\Agent' Port 18 &&
    msiinfo export \"\$msi\" Registry | tr -d '\r' | grep -q '	2	Software.Pathvane.Agent	Port	\[PORT\]	RememberedPort$'"

msiextract -C "$work/files" "$msi" >/dev/null
exe="$(find "$work/files" -name pathvane-agent.exe)"
check "the packed program is this build's, with its version record" \
  sh -c "[ \"\$(stat -c %s '$exe')\" -gt '$size' ] &&
    x86_64-w64-mingw32-windres -i '$exe' -O rc | grep -q 'VALUE \"FileVersion\", \"$version\"' &&
    x86_64-w64-mingw32-windres -i '$exe' -O rc | grep -q 'RT_MESSAGETABLE'"
check "program and installer carry the signer's signature" \
  sh -c "osslsigncode verify -CAfile '$work/signer.pem' -in '$exe' | grep -q 'Signature verification: ok' &&
    osslsigncode verify -CAfile '$work/signer.pem' -in '$msi' | grep -q 'Signature verification: ok'"
check "another key's certificate does not verify them" \
  sh -c "! osslsigncode verify -CAfile '$work/stranger.pem' -in '$msi' && ! osslsigncode verify -CAfile '$work/stranger.pem' -in '$exe'"
check "without a key nothing is signed" sh -c "! osslsigncode verify -CAfile '$work/signer.pem' -in '$unsigned'"

echo "$((failures == 0 ? 1 : 0)) passed, $((failures == 0 ? 0 : 1)) failed"
exit $((failures > 0))
