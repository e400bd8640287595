#!/usr/bin/env bash
# Installs or unpacks everything the build needs, idempotently.
#
# - Debian bookworm packages come from the system's own apt setup.
# - Janet, lexbor and PCRE2 come from Debian unstable as binary packages,
#   fetched with apt's own client under a private configuration so that the
#   system's apt setup is never touched. The static archives are unpacked into a
#   cache keyed by package version.
# - md4c has no static archive in Debian: its source tarball (Debian's orig
#   tarball, checked against a known SHA-256) is unpacked into the cache and
#   CMake builds it into the executable.
#
# Writes build/deps.cmake, which CMake reads to find the unpacked trees.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/talvo-deps
out=${TALVO_DEPS_OUT:-$top/build/deps.cmake}

say() { printf 'deps: %s\n' "$*"; }
die() {
  printf 'deps: error: %s\n' "$*" >&2
  exit 1
}

# --- Debian bookworm packages ------------------------------------------------
bookworm_pkgs=(g++ cmake ninja-build pkg-config libyaml-dev libsqlite3-dev libssl-dev
  zlib1g-dev libgtest-dev libgmock-dev tmux openssl python3 python3-yaml
  gzip tar curl sqlite3 chromium pcre2-utils clang libclang-rt-14-dev)

missing=()
for p in "${bookworm_pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  [ "$(id -u)" = 0 ] || die "missing packages ${missing[*]} and not root: install them with apt-get"
  say "installing ${missing[*]}"
  apt-get update -q >/dev/null || die "apt-get update failed"
  for p in "${missing[@]}"; do
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$p" >/dev/null ||
      die "cannot install package $p"
  done
else
  say "bookworm packages present"
fi

# --- Debian unstable packages under a private apt configuration -----------------
# package  upstream-version  what-to-keep
unstable_pkgs=(
  "libjanet-dev 1.42.1"
  "liblexbor-dev 3.0.1"
  "libpcre2-dev 10.49"
)

aptdir=$cache/apt
apt_opts=()
apt_ready=0
mirror_uri() {
  local uri=""
  if compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null; then
    uri=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' \
      /etc/apt/sources.list.d/*.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { if ($i !~ /security/) { print $i; exit } } }' \
      /etc/apt/sources.list)
  fi
  printf '%s' "$uri"
}
prepare_apt() {
  ((apt_ready)) && return 0
  local uri
  uri=$(mirror_uri)
  [ -n "$uri" ] || die "no Debian mirror found in the system's apt sources"
  mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial" "$aptdir/etc" "$aptdir/debs"
  printf 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s sid main\n' "$uri" \
    >"$aptdir/etc/sources.list"
  : >"$aptdir/etc/status"
  apt_opts=(-o "Dir::Etc::SourceList=$aptdir/etc/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
    -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir/cache"
    -o "Dir::State::status=$aptdir/etc/status" -o "APT::Sandbox::User=root")
  say "reading the unstable package lists"
  apt-get -q "${apt_opts[@]}" update >/dev/null || die "cannot read the unstable package lists"
  apt_ready=1
}

# The newest available Debian version of package $1 whose upstream part is $2.
pick_version() {
  apt-cache "${apt_opts[@]}" madison "$1" 2>/dev/null | awk -F'|' '{gsub(/ /, "", $2); print $2}' |
    grep -E "^([0-9]+:)?$(printf '%s' "$2" | sed 's/\./\\./g')-" | head -n 1
}

mkdir -p "$cache"
declare -A root
for entry in "${unstable_pkgs[@]}"; do
  read -r pkg want <<<"$entry"
  dest=$cache/$pkg-$want
  if [ -f "$dest/.done" ]; then
    say "$pkg $want cached"
  else
    prepare_apt
    ver=$(pick_version "$pkg" "$want")
    [ -n "$ver" ] || die "package $pkg version $want is not available from Debian unstable"
    say "fetching $pkg $ver"
    rm -rf "$dest" && mkdir -p "$dest"
    (cd "$aptdir/debs" && apt-get -q "${apt_opts[@]}" download "$pkg=$ver" >/dev/null 2>&1) ||
      die "cannot download package $pkg $ver"
    deb=$(ls "$aptdir/debs/${pkg}_"*"_amd64.deb" | head -n 1)
    dpkg-deb -x "$deb" "$dest/root" || die "cannot unpack package $pkg"
    cp "$deb" "$dest/"
    touch "$dest/.done"
  fi
  root[$pkg]=$dest/root
done

# --- md4c from its source tarball ---------------------------------------------
md4c_version=0.5.3
md4c_sha256=bc2e3bf85e5e6235ee5246778d608048e0a572d9d84538e5ef9e7d4b59a28ad6
md4c_dest=$cache/md4c-src-$md4c_version
if [ -f "$md4c_dest/.done" ]; then
  say "md4c $md4c_version source cached"
else
  uri=$(mirror_uri)
  [ -n "$uri" ] || die "no Debian mirror found in the system's apt sources"
  say "fetching md4c $md4c_version source"
  rm -rf "$md4c_dest" && mkdir -p "$md4c_dest"
  tarball=$md4c_dest/md4c_$md4c_version.orig.tar.gz
  curl -sSf -o "$tarball" "$uri/pool/main/m/md4c/md4c_$md4c_version.orig.tar.gz" ||
    die "cannot download md4c_$md4c_version.orig.tar.gz"
  echo "$md4c_sha256  $tarball" | sha256sum -c --status ||
    die "md4c_$md4c_version.orig.tar.gz does not have the expected SHA-256"
  mkdir -p "$md4c_dest/tree"
  tar -xzf "$tarball" -C "$md4c_dest/tree" --strip-components=1 || die "cannot unpack md4c"
  [ -f "$md4c_dest/tree/src/md4c.c" ] || die "md4c's tarball has no src/md4c.c"
  touch "$md4c_dest/.done"
fi

lib=usr/lib/x86_64-linux-gnu
for f in "${root[libjanet-dev]}/$lib/libjanet.a" "${root[liblexbor-dev]}/$lib/liblexbor_static.a" \
  "${root[libpcre2-dev]}/$lib/libpcre2-8.a"; do
  [ -f "$f" ] || die "expected $f after unpacking"
done

mkdir -p "$(dirname "$out")"
tmp=$out.tmp
{
  echo "# written by tools/deps.sh"
  echo "set(JANET_INCLUDE_DIR \"${root[libjanet-dev]}/usr/include/janet\")"
  echo "set(JANET_LIBRARY \"${root[libjanet-dev]}/$lib/libjanet.a\")"
  echo "set(LEXBOR_INCLUDE_DIR \"${root[liblexbor-dev]}/usr/include\")"
  echo "set(LEXBOR_LIBRARY \"${root[liblexbor-dev]}/$lib/liblexbor_static.a\")"
  echo "set(PCRE2_INCLUDE_DIR \"${root[libpcre2-dev]}/usr/include\")"
  echo "set(PCRE2_LIBRARY \"${root[libpcre2-dev]}/$lib/libpcre2-8.a\")"
  echo "set(MD4C_SOURCE_DIR \"$md4c_dest/tree/src\")"
} >"$tmp"
if [ -f "$out" ] && cmp -s "$tmp" "$out"; then
  rm -f "$tmp"
else
  mv "$tmp" "$out"
fi
say "ready"
