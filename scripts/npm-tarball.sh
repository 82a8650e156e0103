# Sourced by the scripts that take a dependency from the npm registry.
#
# fetch_verified_tarball <package@version> <tarball name> <sha512 integrity> <folder>
# packs the package into <folder> with npm and checks the tarball against the
# registry's integrity hash before anything in it is used; it calls the
# caller's die on any failure and prints the tarball's path.
fetch_verified_tarball() {
  local package=$1 tarball_name=$2 integrity=$3 folder=$4
  log "fetching $package" >&2
  (cd "$folder" && npm pack --silent "$package" >/dev/null) ||
    die "could not fetch $package from the npm registry"
  local tarball="$folder/$tarball_name"
  [[ -f $tarball ]] || die "npm pack did not produce $tarball_name"
  local actual
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  [[ $actual == "$integrity" ]] ||
    die "integrity mismatch for $package: expected $integrity, got $actual; refusing to use it"
  log "integrity verified ($integrity)" >&2
  printf '%s\n' "$tarball"
}
