# Sourced by every bench/*/run.sh before it does anything: -h/--help prints the usage (the
# runner's own header comment) and exits 0; a missing BUILD_DIR or an unknown option prints
# why and the usage and exits 2. Nothing is built, started or written before that.
bench_usage() {
  local runner=$0
  echo "usage: bench/$(basename "$(dirname "$runner")")/run.sh BUILD_DIR"
  # The header comment, from its second line to the line before "set -euo pipefail".
  sed -n '2,/^set -/{/^set -/d;/^source /d;s/^# \{0,1\}//;p}' "$runner"
}

bench_take_arguments() {
  case "${1-}" in
    -h|--help) bench_usage; exit 0 ;;
    -*) echo "run.sh: unknown option: $1" >&2; bench_usage >&2; exit 2 ;;
    "") echo "run.sh: missing BUILD_DIR" >&2; bench_usage >&2; exit 2 ;;
  esac
}
