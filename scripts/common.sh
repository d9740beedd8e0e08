# Shared by the README's commands: installs what is missing, then configures and
# builds. Sourced, not run.

# Run by itself it only says so.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  common_usage() {
    echo "usage: source scripts/common.sh   (from the other scripts under scripts/)"
    echo "Shared part of the scripts: the Debian package list, installation, configure and build."
  }
  case "${1-}" in
    -h|--help) common_usage; exit 0 ;;
    *) echo "common.sh: sourced by the other scripts, not run" >&2; common_usage >&2; exit 2 ;;
  esac
fi

BREVINDAL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BREVINDAL_BUILD=${BREVINDAL_BUILD:-$BREVINDAL_ROOT/build}

BREVINDAL_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev libqt5sql5-sqlite
  libcurl4-openssl-dev libsqlite3-dev rapidjson-dev zlib1g-dev libminizip-dev libssl-dev
  libcpp-httplib-dev libgtest-dev libsodium-dev libzstd-dev liblzma-dev libdivsufsort-dev
  libbz2-dev
  curl zip unzip python3 time fonts-noto-cjk xvfb xauth
)

# The fuzzing and sanitizer builds (scripts/fuzz.sh, scripts/sanitize.sh) need clang
# with its sanitizer and libFuzzer runtimes besides the packages above.
BREVINDAL_FUZZ_PACKAGES=(clang libclang-rt-14-dev)

# The screenshot command (tools/artwork/screens.sh) grabs a virtual display with ImageMagick's
# import.
BREVINDAL_SCREENS_PACKAGES=(imagemagick xvfb xauth)

# The command-line conventions of every script here: -h/--help prints the usage and exits 0
# before anything is installed or built; a wrong argument prints one line saying why, then
# the usage, and exits 2. Each script defines usage() (printing to stdout) before using these.
brevindal_refuse() {  # reason
  echo "$(basename "$0"): $1" >&2
  usage >&2
  exit 2
}

# ctest options that the test commands pass on. ctest itself ignores an unknown option without
# a word, so anything else is refused here, before the long build.
brevindal_check_ctest_args() {
  while [ $# -gt 0 ]; do
    case "$1" in
      -h|--help) usage; exit 0 ;;
      -R|-E|-L|-LE|-I|-j|-C|--tests-regex|--exclude-regex|--label-regex|--label-exclude|--parallel|\
      --repeat|--repeat-until-fail|--timeout|--stop-time|--output-log|-O)
        [ $# -ge 2 ] || brevindal_refuse "missing value after $1"
        shift 2 ;;
      -j[0-9]*|--parallel=*|--repeat=*|--timeout=*|--tests-regex=*|--exclude-regex=*|--no-tests=*|\
      --output-on-failure|--stop-on-failure|--rerun-failed|--schedule-random|-N|--show-only|\
      --show-only=*|-V|--verbose|-VV|--extra-verbose|-Q|--quiet|--progress|--print-labels)
        shift ;;
      *) brevindal_refuse "unknown ctest option for this command: $1" ;;
    esac
  done
}

# Installs those of the named packages that are missing.
brevindal_install_missing() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

brevindal_install_packages() {
  brevindal_install_missing "${BREVINDAL_PACKAGES[@]}"
}

brevindal_install_fuzz_packages() {
  brevindal_install_missing "${BREVINDAL_PACKAGES[@]}" "${BREVINDAL_FUZZ_PACKAGES[@]}"
}

# ccache for the builds when it is there.
brevindal_launcher_args() {
  if command -v ccache >/dev/null; then
    echo "-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  fi
}

brevindal_configure() {
  cmake -S "$BREVINDAL_ROOT" -B "$BREVINDAL_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

# Everything: programs, tests, benchmarks.
brevindal_build() {
  brevindal_configure "$@"
  cmake --build "$BREVINDAL_BUILD" -j "$(nproc)"
}

# The programs the demos run, and nothing else (a fraction of the whole build).
BREVINDAL_DEMO_TARGETS=(brevindal_file_service brevindal_loguploader main_client_standin brevindal_updater publish_patch)
brevindal_build_demo() {
  brevindal_configure "$@"
  cmake --build "$BREVINDAL_BUILD" -j "$(nproc)" --target "${BREVINDAL_DEMO_TARGETS[@]}"
}
