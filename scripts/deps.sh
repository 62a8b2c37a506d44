# Sourced by the build scripts: installs the Debian packages the build and tests need.
# As root, missing packages are installed with apt-get; otherwise they are only listed.

# apt-get that waits while another package manager run holds its locks (a new cloud machine
# often upgrades itself for some minutes after boot) instead of failing at once. Gives up after
# APT_LOCK_WAIT_S seconds (default 1200).
apt_get_waiting() {
  local deadline=$(( $(date +%s) + ${APT_LOCK_WAIT_S:-1200} ))
  local log said=0 status
  log=$(mktemp)
  while :; do
    status=0
    apt-get -o DPkg::Lock::Timeout=60 "$@" 2>"$log" || status=$?
    if [ "$status" -eq 0 ] || ! grep -qE "Could not get lock|Unable to lock|Unable to acquire" "$log" ||
       [ "$(date +%s)" -ge "$deadline" ]; then
      cat "$log" >&2
      rm -f "$log"
      return "$status"
    fi
    [ "$said" = 1 ] || echo "apt-get: waiting for another package manager run to finish" >&2
    said=1
    sleep 5
  done
}

ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (run as root to install them): ${missing[*]}" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_get_waiting update -qq
  apt_get_waiting install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

BUILD_PACKAGES=(cmake ninja-build g++ googletest binutils dpkg-dev)
