# Sourced: apt-get for arm64 packages of Debian's archive, with a private state, cache and list
# directory under a directory of the caller's and arm64 as the only architecture. The machine's
# own package configuration is left alone; its dpkg never hears of arm64. Nothing is installed:
# the packages are downloaded, to be unpacked with dpkg-deb.
#   arm64_apt DIR update -qq
#   (cd DEBS && arm64_apt DIR download -qq PACKAGE)
arm64_apt() {
  local apt_dir=$1; shift
  mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial"
  [ -f "$apt_dir/status" ] || : > "$apt_dir/status"
  apt-get -o "Dir::State=$apt_dir/state" -o "Dir::State::status=$apt_dir/status" \
    -o "Dir::Cache=$apt_dir/cache" -o "APT::Architecture=arm64" -o "APT::Architectures::=arm64" \
    -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root" "$@"
}
