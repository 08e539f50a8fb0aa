# Shared by scripts/test and scripts/demo: installs the Debian packages the
# build needs, only those that are missing. As root it runs apt-get (with one
# `apt-get update` before the first install); otherwise it prints the exact
# command and stops.

kestrix_missing_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  echo "${missing[@]}"
}

kestrix_ensure_packages() {
  local missing
  missing=$(kestrix_missing_packages "$@")
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y $missing" >&2
    exit 1
  fi
  echo "Installing: $missing"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
}

# What every build needs (the library, the kestrix tool; Boost.Beast and OpenSSL for
# every HTTP server and client).
KESTRIX_BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libcli11-dev nlohmann-json3-dev libboost-dev libssl-dev)
# Tolvane, the dialog program.
KESTRIX_APP_PACKAGES=(qt6-base-dev qt6-translations-l10n libsodium-dev fonts-wqy-microhei)
# What the test suites need on top; the fuzz preset builds with clang++-14,
# whose libFuzzer and sanitizer runtimes come with libclang-rt-14-dev.
KESTRIX_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev)
# `kestrix serve`: HTTP, the embedded and the shared store, configuration,
# metrics, webhook signatures, the systemd unit's readiness (sd_notify) and
# the API's OpenAPI document compiled in (YAML to JSON when building).
KESTRIX_SERVICE_PACKAGES=(libsqlite3-dev libpq-dev libtomlplusplus-dev prometheus-cpp-dev libssl-dev libsystemd-dev python3-yaml)
# What the service's tests and benchmarks run against: a throwaway PostgreSQL
# cluster, HTTP load, a headless browser for the pages, openssl for test
# certificates, and a JSON Schema validator for the API's answers and node for
# its OpenAPI validator (npm, in scripts/test: Debian's npm only where no npm
# came with node).
KESTRIX_SERVICE_TEST_PACKAGES=(postgresql wrk chromium openssl python3-jsonschema nodejs)
