# Shared by the README's commands: installs what is missing, then configures and
# builds. Sourced, not run.

BREVINDAL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BREVINDAL_BUILD=${BREVINDAL_BUILD:-$BREVINDAL_ROOT/build}

BREVINDAL_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev libqt5sql5-sqlite
  libcurl4-openssl-dev libsqlite3-dev rapidjson-dev zlib1g-dev libminizip-dev libssl-dev
  libcpp-httplib-dev libgtest-dev libsodium-dev
  curl zip unzip python3 time fonts-noto-cjk xvfb xauth
)

brevindal_install_packages() {
  local missing=()
  local p
  for p in "${BREVINDAL_PACKAGES[@]}"; do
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

brevindal_build() {
  cmake -S "$BREVINDAL_ROOT" -B "$BREVINDAL_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$BREVINDAL_BUILD" -j "$(nproc)"
}
