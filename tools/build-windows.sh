#!/usr/bin/env bash
# Cross-builds the 32-bit PexlorToken.dll: installs the mingw-w64 toolchain
# and Wine, builds static OpenSSL and libcurl from Debian's source packages
# into a cache outside the clone (reused while the versions stay), then the
# DLL with CMake, and checks the binary.
#
#   PEXLOR_WINDEPS_CACHE  dependency cache (default ~/.cache/pexlor-windeps)
#   PEXLOR_WINDOWS_BUILD  CMake build folder (default build/windows)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${PEXLOR_WINDEPS_CACHE:-$HOME/.cache/pexlor-windeps}"
BUILD="${PEXLOR_WINDOWS_BUILD:-$ROOT/build/windows}"
JOBS="$(nproc 2>/dev/null || echo 4)"
TRIPLET=i686-w64-mingw32
# Bump when the way a dependency is built changes: its cache is then remade.
OPENSSL_RECIPE=1
CURL_RECIPE=2

UNDELIVERED="$CACHE/undelivered-sources"
DEB_SRC_FILE=/etc/apt/sources.list.d/pexlor-deb-src.sources
PACKAGES=(
  g++-mingw-w64-i686 binutils-mingw-w64-i686
  cmake make perl pkg-config dpkg-dev file
  autoconf automake libtool
  wine wine32:i386
)

log() { echo "==> $*"; }
die() { echo "build-windows: $*" >&2; exit 1; }

stamp() { date +%s; }
took() { log "$1 took $(( $(stamp) - $2 )) s"; }

missing_packages() {
  local pkg
  for pkg in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || echo "$pkg"
  done
}

setup_system() {
  local need_update=0 stanzas missing
  # The deb-src entries the machine's archives lack; none lacking, the file goes.
  stanzas="$("$ROOT/tools/deb-src-entries.sh" /etc/apt "$DEB_SRC_FILE")" ||
    die "no deb entry found in /etc/apt/sources.list or /etc/apt/sources.list.d/*.list, *.sources"
  [ -z "$stanzas" ] || stanzas="# deb-src entries for the archives this machine uses; written by tools/build-windows.sh.
$stanzas"
  mapfile -t missing < <(missing_packages)

  local need_arch=0 need_src=0
  dpkg --print-foreign-architectures | grep -qx i386 || need_arch=1
  if [ -n "$stanzas" ]; then
    [ -f "$DEB_SRC_FILE" ] && [ "$(cat "$DEB_SRC_FILE")" = "$stanzas" ] || need_src=1
  else
    [ ! -e "$DEB_SRC_FILE" ] || need_src=1
  fi

  if [ "$need_arch" -eq 0 ] && [ "$need_src" -eq 0 ] && [ "${#missing[@]}" -eq 0 ]; then
    return
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing system setup; run as root:" >&2
    [ "$need_arch" -eq 1 ] && echo "  dpkg --add-architecture i386" >&2
    if [ "$need_src" -eq 1 ] && [ -n "$stanzas" ]; then
      printf '  cat >%s <<EOF\n%s\nEOF\n' "$DEB_SRC_FILE" "$stanzas" >&2
    elif [ "$need_src" -eq 1 ]; then
      echo "  rm $DEB_SRC_FILE" >&2
    fi
    echo "  apt-get update" >&2
    [ "${#missing[@]}" -eq 0 ] || echo "  apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  if [ "$need_arch" -eq 1 ]; then
    log "adding the i386 architecture"
    dpkg --add-architecture i386
    need_update=1
  fi
  if [ "$need_src" -eq 1 ] && [ -n "$stanzas" ]; then
    log "writing $DEB_SRC_FILE"
    printf '%s\n' "$stanzas" >"$DEB_SRC_FILE"
    need_update=1
  elif [ "$need_src" -eq 1 ]; then
    log "removing $DEB_SRC_FILE: every archive has its deb-src entry"
    rm -f "$DEB_SRC_FILE"
    need_update=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  if [ "$need_update" -eq 1 ] || [ "${#missing[@]}" -gt 0 ]; then
    apt-get update -qq
  fi
  if [ "${#missing[@]}" -gt 0 ]; then
    log "installing: ${missing[*]}"
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# The source versions of a package that the archive lists, newest first.
source_versions() {
  local versions=() v i j t
  mapfile -t versions < <(apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -u)
  for ((i = 0; i < ${#versions[@]}; i++)); do
    for ((j = i + 1; j < ${#versions[@]}; j++)); do
      if dpkg --compare-versions "${versions[j]}" gt "${versions[i]}"; then
        t="${versions[i]}"; versions[i]="${versions[j]}"; versions[j]="$t"
      fi
    done
  done
  printf '%s\n' "${versions[@]}"
}

# Unpacks package=version into a fresh work folder; prints the source tree.
fetch_source() {
  local pkg="$1" version="$2" work="$3"
  rm -rf "$work" && mkdir -p "$work"
  if ! (cd "$work" && apt-get source -qq --only-source "$pkg=$version" >/dev/null 2>&1); then
    rm -rf "$work"
    return 1
  fi
  find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

# Runs a build step in the source tree; on failure shows the end of its log.
step() {
  local logfile="$1"; shift
  "$@" >"$logfile" 2>&1 || { tail -n 40 "$logfile" >&2; return 1; }
}

# Takes one of Debian's patches off the source tree, when the series has it.
unpatch() {
  [ ! -f "debian/patches/$1" ] || step "unpatch-$1.log" patch -R -p1 -i "debian/patches/$1"
}

# The builders run under "||", where set -e does not hold: steps are chained.
build_openssl() {
  local prefix="$1" src="$2"
  # Debian's pic patch gives the x86 assembly GOT/PLT references, which only
  # ELF has; the COFF objects of a Windows build need the code without it.
  cd "$src" &&
    unpatch pic.patch &&
    CC=gcc-posix step configure.log ./Configure mingw no-shared no-tests \
      --cross-compile-prefix="$TRIPLET-" --prefix="$prefix" --libdir=lib &&
    step make.log make -j"$JOBS" &&
    step install.log make install_sw
}

build_curl() {
  local prefix="$1" src="$2" openssl="$3"
  # The last two patches of Debian's series make the GnuTLS and NSS flavours;
  # Debian takes them off for its OpenSSL flavour, and so do we. The patches
  # touch the autotools inputs, so the build files are remade.
  cd "$src" &&
    unpatch 99_nss.patch && unpatch 90_gnutls.patch &&
    step autoreconf.log autoreconf -fi &&
    PKG_CONFIG_LIBDIR="$openssl/lib/pkgconfig" PKG_CONFIG_PATH="" \
    LIBS="-lws2_32 -lcrypt32 -lbcrypt" \
      step configure.log ./configure --host="$TRIPLET" CC="$TRIPLET-gcc-posix" --prefix="$prefix" \
        --disable-shared --enable-static --with-openssl="$openssl" \
        --without-libpsl --without-zstd --without-brotli --without-libidn2 \
        --without-nghttp2 --without-nghttp3 --without-ngtcp2 --without-librtmp \
        --without-libssh2 --without-zlib --without-gssapi --disable-ldap --disable-manual &&
    step make.log make -j"$JOBS" -C lib &&
    step install.log make -C lib install &&
    step install-include.log make -C include install &&
    step install-pc.log make install-pkgconfigDATA
}

# Sets DEP_PREFIX to a finished build of a package in the cache, keyed by its
# source version: the newest version the archive delivers, reused when built.
# A mirror may list a version whose files it lacks; such versions are noted
# in $UNDELIVERED and skipped later (delete the file to try them again).
#   dep_build <package> <key suffix> <builder> <builder arguments...>
# The builder runs as "<builder> <prefix> <source tree> <arguments...>".
dep_build() {
  local pkg="$1" suffix="$2" builder="$3"; shift 3
  local version name src start work="$CACHE/work/$pkg"
  for version in $(source_versions "$pkg"); do
    name="$pkg-${version//:/_}$suffix"
    DEP_PREFIX="$CACHE/$name"
    if [ -f "$DEP_PREFIX/.complete" ]; then
      log "$name: cached in $DEP_PREFIX"
      return
    fi
    if grep -qxF "$pkg=$version" "$UNDELIVERED" 2>/dev/null; then
      log "$pkg $version: source not delivered before (see $UNDELIVERED), trying an older version"
      continue
    fi
    start="$(stamp)"
    if ! src="$(fetch_source "$pkg" "$version" "$work")"; then
      log "$pkg $version: the archive does not deliver its source, trying an older version"
      echo "$pkg=$version" >>"$UNDELIVERED"
      continue
    fi
    log "$name: building into $DEP_PREFIX"
    rm -rf "$DEP_PREFIX"
    ("$builder" "$DEP_PREFIX" "$src" "$@") || die "$pkg build failed (logs in $src)"
    touch "$DEP_PREFIX/.complete"
    rm -rf "$work"
    took "$name" "$start"
    return
  done
  die "no source of $pkg could be fetched (is the deb-src entry in place?)"
}

main() {
  local start
  start="$(stamp)"
  setup_system
  took "system setup" "$start"

  local openssl curl
  mkdir -p "$CACHE"
  dep_build openssl "-r$OPENSSL_RECIPE" build_openssl
  openssl="$DEP_PREFIX"
  dep_build curl "-r$CURL_RECIPE-$(basename "$openssl")" build_curl "$openssl"
  curl="$DEP_PREFIX"

  start="$(stamp)"
  log "PexlorToken.dll: configure and build in $BUILD"
  PKG_CONFIG_LIBDIR="$curl/lib/pkgconfig:$openssl/lib/pkgconfig" PKG_CONFIG_PATH="" \
    cmake -S "$ROOT" -B "$BUILD" \
      -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" \
      -DCMAKE_BUILD_TYPE=Release \
      -DPEXLOR_BUILD_TESTS=OFF \
      -DCMAKE_FIND_ROOT_PATH="$openssl;$curl" \
      -DOPENSSL_ROOT_DIR="$openssl" -DOPENSSL_USE_STATIC_LIBS=ON \
      -DCURL_INCLUDE_DIR="$curl/include" \
      -DCURL_LIBRARY="$curl/lib/libcurl.a" >/dev/null
  cmake --build "$BUILD" -j "$JOBS" --target PexlorToken
  took "DLL build" "$start"

  "$ROOT/tools/check-windows-binary.sh" "$BUILD/src/PexlorToken.dll"
}

main "$@"
