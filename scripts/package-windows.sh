#!/usr/bin/env bash
# Builds the Windows agent's installer (an MSI, with wixl from msitools) from a Windows build, and
# signs the program and then the installer with osslsigncode when the operator names a code
# signing certificate and its key:
#   PATHVANE_SIGN_CERT   certificate (PEM; may hold the chain after it)
#   PATHVANE_SIGN_KEY    private key (PEM); PATHVANE_SIGN_PASS its password, when it has one
#   PATHVANE_SIGN_TIMESTAMP  a time-stamping server's URL (optional; none is called without it)
#
#   scripts/package-windows.sh [BUILD_DIR [OUT_DIR]]    default build-windows, BUILD_DIR/packages
# Prints the path of the MSI it wrote.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build-windows}")"
out="$(realpath -m "${2:-$build/packages}")"
die() { printf 'package-windows: %s\n' "$*" >&2; exit 1; }

exe="$build/agent/pathvane-agent.exe"
[ -f "$exe" ] || die "no $exe (scripts/build-windows.sh first)"
# The program's version; PATHVANE_MSI_VERSION builds the same program as another version of the
# installer, for tests of an upgrade.
version="${PATHVANE_MSI_VERSION:-$(cat "$build/agent/version.txt")}"
for tool in wixl msibuild msiinfo osslsigncode; do
  command -v "$tool" >/dev/null || die "$tool missing: scripts/install-deps.sh --windows"
done
signing=0
if [ -n "${PATHVANE_SIGN_CERT:-}" ] || [ -n "${PATHVANE_SIGN_KEY:-}" ]; then
  [ -f "${PATHVANE_SIGN_CERT:-}" ] || die "PATHVANE_SIGN_CERT is not a file: ${PATHVANE_SIGN_CERT:-}"
  [ -f "${PATHVANE_SIGN_KEY:-}" ] || die "PATHVANE_SIGN_KEY is not a file: ${PATHVANE_SIGN_KEY:-}"
  signing=1
fi

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
mkdir -p "$out"

# sign FILE: replaces FILE with its signed form (SHA-256, the product's name on the signature).
sign() {
  local args=(sign -certs "$PATHVANE_SIGN_CERT" -key "$PATHVANE_SIGN_KEY" -h sha256 -n "Pathvane Agent"
              -in "$1" -out "$1.signed")
  [ -z "${PATHVANE_SIGN_PASS:-}" ] || args+=(-pass "$PATHVANE_SIGN_PASS")
  [ -z "${PATHVANE_SIGN_TIMESTAMP:-}" ] || args+=(-ts "$PATHVANE_SIGN_TIMESTAMP")
  osslsigncode "${args[@]}" >"$stage/sign.log" 2>&1 || { cat "$stage/sign.log" >&2; die "signing $1 failed"; }
  mv "$1.signed" "$1"
}

cp "$exe" "$stage/pathvane-agent.exe"
if ((signing)); then sign "$stage/pathvane-agent.exe"; fi
msi="$out/pathvane-agent-$version.msi"
rm -f "$msi"
# wixl takes the files it packs by names relative to the folder it runs in.
(cd "$stage" && wixl -a x64 -D Version="$version" -D AgentExe=pathvane-agent.exe -o "$msi" \
  "$root/packaging/windows/pathvane-agent.wxs")
# PORT given on msiexec's command line must reach the elevated part of the install; wixl writes
# the secure properties from the upgrade rows alone.
secure="$(msiinfo export "$msi" Property | awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }')"
msibuild "$msi" -q "UPDATE \`Property\` SET \`Value\` = 'PORT${secure:+;$secure}' WHERE \`Property\` = 'SecureCustomProperties'"
if ((signing)); then sign "$msi"; fi
echo "$msi"
