#!/usr/bin/env bash
# Installs the Debian and npm packages the project builds, tests and benchmarks with, when missing.
# Safe to run again: it does nothing when everything is there. --bench adds the benchmarks' extras;
# --windows adds the MinGW-w64 cross toolchain, Wine, the tools that build its libraries
# (scripts/build-windows.sh) and those that build and sign its installer (scripts/package-windows.sh).
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libboost1.81-dev libssl-dev libcurl4-openssl-dev libcrypt-dev rapidjson-dev libctemplate-dev zlib1g-dev
  libgtest-dev googletest
  curl openssl iperf3 iputils-ping iproute2 nftables procps jq strace
  clang-14 libclang-rt-14-dev
  chromium
  dpkg-dev systemd systemd-container bsdextrautils
  prometheus prometheus-alertmanager victoria-metrics
  libprotobuf-dev protobuf-compiler libsnappy-dev
)
# --bench: also the reference servers and load tools of the benchmarks (bench/frame_stream.sh,
# bench/server_pages.sh). --windows: the cross toolchain and Wine (scripts/build-windows.sh).
for option in "$@"; do
  case "$option" in
    --bench) packages+=(nginx wrk) ;;
    --windows)
      packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
                 mingw-w64-x86-64-dev wine64 wine make perl autoconf automake libtool dpkg-dev
                 msitools wixl osslsigncode) ;;
    *) echo "install-deps: unknown option $option" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser-side packages pinned by package-lock.json; their install scripts never run.
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ ! -d "$root/node_modules" ] || [ "$root/package-lock.json" -nt "$root/node_modules" ]; then
  if ! command -v npm >/dev/null; then
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
  fi
  (cd "$root" && npm ci --ignore-scripts --no-audit --no-fund --silent && touch node_modules)
fi
