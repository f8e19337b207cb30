#!/usr/bin/env bash
# Installs the Debian packages a set of jobs needs. As root it runs apt-get;
# otherwise it prints the line to run and stops.
#
#   install-deps.sh [all|demo]
#
#   all   (the default) the builds and every stage of tools/test.sh
#   demo  what tools/demo.sh uses: the library's build without the tests,
#         SoftHSM2, pkcs11-tool and the openssl command
set -euo pipefail

DEMO_PACKAGES=(
  build-essential cmake
  libssl-dev openssl libcurl4-openssl-dev
  softhsm2 opensc
)
TEST_PACKAGES=(
  pkg-config
  libgtest-dev googletest
  swtpm swtpm-tools libtpm2-pkcs11-1 libtpm2-pkcs11-tools python3-tpm2-pkcs11-tools
  tpm2-tools tpm2-abrmd libtss2-tcti-tabrmd0 libtss2-tcti-swtpm0 dbus
  python3 xxd
  clang libclang-rt-14-dev valgrind
  g++-mingw-w64-i686
  clang-format
)

case "${1:-all}" in
  all) PACKAGES=("${DEMO_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  demo) PACKAGES=("${DEMO_PACKAGES[@]}") ;;
  *)
    echo "usage: $0 [all|demo]" >&2
    exit 2
    ;;
esac

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "==> installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
else
  echo "missing packages; run as root:" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi
