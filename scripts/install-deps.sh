#!/usr/bin/env bash
# Installs what the builds and tests need on a Debian machine, when missing:
# CMake, Ninja, GCC, clang with libFuzzer, GoogleTest, Google Benchmark, the
# MinGW-w64 i686 cross compiler, 32-bit Wine, the JSON and command-line
# libraries of the host tool, Python's jsonschema (the machine-file
# schema's test) and spdlog (a peer in the log benchmark only).
#
#   install-deps.sh        everything (make test)
#   install-deps.sh demo   what the demo needs: CMake, Ninja, GCC and the
#                          tool's two libraries (make demo)
set -eu

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

have_cmd cmake || need+=(cmake)
have_cmd ninja || need+=(ninja-build)
have_cmd g++ || need+=(g++)
have_pkg nlohmann-json3-dev || need+=(nlohmann-json3-dev)
have_pkg libcli11-dev || need+=(libcli11-dev)

if [ "${1:-all}" != demo ]; then
have_cmd clang++ || need+=(clang)
have_pkg libclang-rt-14-dev || need+=(libclang-rt-14-dev)
have_pkg libgtest-dev || need+=(libgtest-dev)
have_pkg libgmock-dev || need+=(libgmock-dev)
have_pkg googletest || need+=(googletest)
have_pkg libbenchmark-dev || need+=(libbenchmark-dev)
have_pkg libspdlog-dev || need+=(libspdlog-dev)
/usr/bin/python3 -c 'import jsonschema' 2>/dev/null || need+=(python3-jsonschema)
have_cmd i686-w64-mingw32-g++-posix || need+=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix)
have_cmd wine || need+=(wine)
have_pkg wine32:i386 || need+=(wine32:i386)
fi

if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${need[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
case " ${need[*]} " in
  *":i386"*) $SUDO dpkg --add-architecture i386 ;;
esac
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq "${need[@]}" >/dev/null
