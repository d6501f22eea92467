#!/usr/bin/env bash
# Cross-builds the Windows agent on Debian with MinGW-w64, into build-windows/ (or $1), and its
# installer into build-windows/packages/ (scripts/package-windows.sh).
#
# Installs the toolchain and Wine when missing, then builds the libraries that Debian does not
# package for MinGW (OpenSSL, curl, libxcrypt, GoogleTest) from Debian's own sources, once, into a
# cache outside the source tree: $PATHVANE_MINGW_CACHE, by default /var/cache/pathvane-mingw. Each
# library sits in a folder named after its version (and the compiler's), so it is rebuilt only when
# a version changes; a second run only checks and goes straight to the project build.
#   scripts/build-windows.sh                  build-windows/ with the cached libraries
#   scripts/build-windows.sh DIR [cmake flags]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

triple=x86_64-w64-mingw32
jobs="$(nproc)"
cache="${PATHVANE_MINGW_CACHE:-/var/cache/pathvane-mingw}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

say() { printf '== %s\n' "$*"; }
die() { printf 'build-windows: %s\n' "$*" >&2; exit 1; }

# --- toolchain, Wine and the build tools the libraries need -------------------------------------
scripts/install-deps.sh --windows
apt_updated=0

# Debian's source packages need a deb-src entry; add one beside the existing deb entries.
ensure_deb_src() {
  if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return
  fi
  local from=/etc/apt/sources.list.d/debian.sources
  [ -f "$from" ] || die "no deb-src entry and no $from to copy one from"
  say "adding a deb-src entry: /etc/apt/sources.list.d/pathvane-deb-src.sources"
  sed 's/^Types: deb$/Types: deb-src/' "$from" | $SUDO tee /etc/apt/sources.list.d/pathvane-deb-src.sources >/dev/null
  $SUDO apt-get update -qq
  apt_updated=1
}
ensure_deb_src
if ! apt-cache showsrc openssl 2>/dev/null | grep -q '^Version:'; then
  ((apt_updated)) || $SUDO apt-get update -qq
fi

# A version as it appears in a folder name: without the epoch, whose ":" would break search paths.
folder_version() { echo "${1#*:}"; }

# Source versions Debian offers, newest first.
src_versions() { apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u -r -V; }

gcc_version="$($triple-gcc-posix -dumpfullversion)"
base="$cache/gcc-$gcc_version"
$SUDO mkdir -p "$base"
[ -w "$base" ] || $SUDO chown "$(id -u):$(id -g)" "$cache" "$base"
# One build of the cache at a time: a second run waits, then finds the libraries built.
exec 9>"$base/.lock"
flock 9
work="$(mktemp -d "$base/.work.XXXXXX")"
logs="$base/logs"  # each library build's log, kept for a failed build
mkdir -p "$logs"
# A failed step ends the script (set -e); the trap then shows the end of that library's log.
current_log=""
on_exit() {
  local status=$?
  rm -rf "$work"
  if ((status)) && [ -n "$current_log" ]; then
    tail -n 30 "$current_log" >&2
    printf 'build-windows: building %s failed; its log: %s\n' "$current_name" "$current_log" >&2
  fi
}
trap on_exit EXIT

# Times each library build; printed at the end.
timings=()

# fetch NAME VERSION: unpacks Debian's source (its patches applied) into $work/NAME; fails when
# the archive no longer serves that version.
fetch() {
  local name="$1" version="$2" dir="$work/dl-$1"
  rm -rf "$dir" && mkdir -p "$dir"
  (cd "$dir" && apt-get source -qq "$name=$version" >/dev/null 2>"$dir.log") || return 1
  local src
  src="$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1)"
  [ -n "$src" ] || return 1
  rm -rf "$work/$name" && mv "$src" "$work/$name"
}

# library NAME SERIES LABEL [SUFFIX]: picks the newest Debian source version of NAME in SERIES (a
# version prefix such as "3.0.") that is cached or can be fetched, and sets $version to it and
# $prefix to its folder in the cache (SUFFIX names what the build depends on). Returns 0 when it
# must be built: its source is then unpacked in $work/NAME, and the build's output goes to its log.
library() {
  local name="$1" series="$2" label="$3" suffix="${4:-}" v
  for v in $(src_versions "$name"); do
    [[ "$(folder_version "$v")" == "$series"* ]] || continue
    version="$v" prefix="$base/$name-$(folder_version "$v")$suffix"
    [ -f "$prefix/.complete" ] && return 1
    if fetch "$name" "$v"; then begin_build "$label $v" "$prefix"; return 0; fi
    say "$name $v: source not served, trying an older one"
  done
  die "no source of $name $series* could be had from Debian (apt-cache showsrc $name)"
}

# begin_build LABEL PREFIX: the build that follows writes its output to $current_log; a failure
# ends the script, and the exit trap shows the end of that log.
begin_build() {
  say "building $1 into $2"
  current_name="$1" current_log="$logs/${2##*/}.log" current_prefix="$2"
  rm -rf "$2"
  build_started=$SECONDS
}
end_build() {
  touch "$current_prefix/.complete"
  timings+=("$current_name: $((SECONDS - build_started)) s")
  current_log=""
}

# --- OpenSSL 3.0 ---------------------------------------------------------------------------------
if library openssl "3.0." OpenSSL; then
  (
    exec >"$current_log" 2>&1
    cd "$work/openssl"
    ./Configure mingw64 --cross-compile-prefix=$triple- CC=gcc-posix CXX=g++-posix \
      no-shared no-tests --prefix="$prefix" --libdir=lib
    make -j"$jobs" build_libs
    make install_dev
  )
  end_build
fi
openssl="$prefix" openssl_version="$version"

# The toolchain file, with the library folders built so far, for the CMake-built libraries.
toolchain="$root/cmake/mingw-w64.cmake"

# --- curl 7.88 (static, OpenSSL only) -----------------------------------------------------------
if library curl "7.88." curl "-openssl-$(folder_version "$openssl_version")"; then
  (
    exec >"$current_log" 2>&1
    cd "$work/curl"
    # Debian's unpacked source is patched to build its NSS and GnuTLS flavours; undo those two
    # patches (newest first) so that the plain OpenSSL library is built.
    for p in 99_nss.patch 90_gnutls.patch; do
      [ -f "debian/patches/$p" ] || continue
      patch -R -p1 -s <"debian/patches/$p"
    done
    cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DPATHVANE_MINGW_ROOTS="$openssl" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
      -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DOPENSSL_ROOT_DIR="$openssl" \
      -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF \
      -DUSE_QUICHE=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF \
      -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DUSE_LIBRTMP=OFF -DENABLE_ARES=OFF \
      -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_DICT=ON \
      -DCURL_DISABLE_GOPHER=ON -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_POP3=ON \
      -DCURL_DISABLE_SMTP=ON -DCURL_DISABLE_RTSP=ON -DCURL_DISABLE_TELNET=ON \
      -DCURL_DISABLE_TFTP=ON -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_SMB=ON \
      -DCURL_DISABLE_FTP=ON -DCURL_DISABLE_FILE=ON
    cmake --build build -j"$jobs"
    cmake --install build
  )
  end_build
fi
curl="$prefix"

# --- libxcrypt 4.4 (bcrypt hashes only) ----------------------------------------------------------
if library libxcrypt "4.4." libxcrypt; then
  (
    exec >"$current_log" 2>&1
    cd "$work/libxcrypt"
    ./autogen.sh
    ./configure --host=$triple CC=$triple-gcc-posix --prefix="$prefix" --disable-shared \
      --enable-hashes=bcrypt,bcrypt_a,bcrypt_x,bcrypt_y --enable-obsolete-api=no \
      --disable-werror
    make -j"$jobs"
    make install
  )
  end_build
fi
xcrypt="$prefix"

# --- GoogleTest, from Debian's googletest package -----------------------------------------------
gtest_version="$(dpkg-query -W -f='${Version}' googletest)"
gtest="$base/googletest-$(folder_version "$gtest_version")"
if [ ! -f "$gtest/.complete" ]; then
  begin_build "GoogleTest $gtest_version" "$gtest"
  (
    exec >"$current_log" 2>&1
    cmake -S /usr/src/googletest -B "$work/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest" -DBUILD_SHARED_LIBS=OFF \
      -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
    cmake --build "$work/googletest" -j"$jobs"
    cmake --install "$work/googletest"
  )
  end_build
fi

# --- header-only libraries, reached through links only -------------------------------------------
# -I/usr/include would put glibc's headers before MinGW's; a folder of links to just these does not.
boost_version="$(dpkg-query -W -f='${Version}' libboost1.81-dev)"
rapidjson_version="$(dpkg-query -W -f='${Version}' rapidjson-dev)"
headers="$base/headers-boost-$(folder_version "$boost_version")-rapidjson-$(folder_version "$rapidjson_version")"
if [ ! -f "$headers/.complete" ]; then
  rm -rf "$headers" && mkdir -p "$headers"
  ln -s /usr/include/boost "$headers/boost"
  ln -s /usr/include/rapidjson "$headers/rapidjson"
  touch "$headers/.complete"
fi

if ((${#timings[@]})); then
  say "library build times (-j$jobs):"
  printf '   %s\n' "${timings[@]}"
else
  say "libraries up to date in $base (checked in $SECONDS s)"
fi

# --- the project ---------------------------------------------------------------------------------
dir="${1:-build-windows}"
shift || true
roots="$openssl;$curl;$xcrypt;$gtest"
say "configuring the project into $dir"
mkdir -p "$dir"
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DPATHVANE_MINGW_ROOTS="$roots" -DPATHVANE_MINGW_HEADERS="$headers" "$@" >"$dir/configure.log" 2>&1 ||
  { tail -n 30 "$dir/configure.log" >&2; die "configure of the project failed (log: $dir/configure.log)"; }

# Create the Wine prefix once, before parallel test discovery would race to create it.
if [ ! -d "$dir/wineprefix" ]; then
  WINEDEBUG=-all WINEPREFIX="$PWD/$dir/wineprefix" wineboot --init >/dev/null 2>&1 || true
fi

say "building the project in $dir"
if ! cmake --build "$dir" -j"$jobs" -- -k >"$dir/build.log" 2>&1; then
  grep -E ': (fatal )?error:|: Error: ' "$dir/build.log" | sed "s#$root/##" | sort -u | head -n 80 >&2 || true
  failed="$(grep 'Error [0-9]*$' "$dir/build.log" | grep -o '[^/ ]*\.\(obj\|exe\|a\)\]' | tr -d ']' | sort -u)"
  # make -k goes on with every file of a target, but not with the targets that need a failed one.
  printf 'build-windows: the libraries are ready; the project build stopped at these files:\n' >&2
  printf '   %s\n' $failed >&2
  die "the whole log is $dir/build.log"
fi
say "built: $(find "$dir" -maxdepth 3 -name '*.exe' | sort | tr '\n' ' ')"
# The installer, signed when PATHVANE_SIGN_CERT and PATHVANE_SIGN_KEY name the operator's key.
say "installer: $(scripts/package-windows.sh "$dir")"
