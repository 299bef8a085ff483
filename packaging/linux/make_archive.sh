#!/bin/sh
# Makes the Linux per-user archive: DIR/BASE.tar.gz holding the directory BASE
# with the launcher, install.sh, uninstall.sh, a README, the licence and the
# third-party notices.
#   make_archive.sh LAUNCHER NAME VERSION DIR/BASE.tar.gz ON-DEMAND LICENSE NOTICES TRUST-ROOT
# TRUST-ROOT names the certificate authority users' browsers must trust.
# ON-DEMAND names the libraries the launcher loads only when it needs them
# (space-separated file names such as libcurl.so.4): they are not among its
# recorded dependencies, and are checked like them. With
# LAUNCHER_USER_TLS_IDENTITY=ON in the environment, the launcher makes each
# user's TLS identity and the installer has browsers trust its CA.
set -eu
launcher=$1
name=$2
version=$3
output=$4
on_demand=${5:-}
licence=$6
notices=$7
# Safe as a sed replacement.
trust_root=$(printf '%s' "$8" | sed 's/[|&\\]/\\&/g')
here=$(cd "$(dirname "$0")" && pwd)
base=$(basename "$output" .tar.gz)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$base"
cp "$launcher" "$stage/$base/launcher"
# Debug information is not for users; the version stamp note stays.
strip --strip-debug "$stage/$base/launcher"
chmod 755 "$stage/$base/launcher"

# The shared libraries the launcher links against directly, and where this
# build system got them, to tell users what to install when one is missing.
libraries=$(readelf -d "$launcher" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
  grep -v -E '^(libc|libm|libstdc\+\+|libgcc_s|ld-linux.*)\.so' | tr '\n' ' ' | sed 's/ $//')
libraries=$(echo $libraries $on_demand)
packages=""
if command -v dpkg >/dev/null 2>&1; then
  for library in $libraries; do
    path=$(ldd "$launcher" | awk -v lib="$library" '$1 == lib {print $3}')
    if [ -z "$path" ]; then # loaded on demand: ask the loader's cache
      path=$({ ldconfig -p || /sbin/ldconfig -p; } 2>/dev/null |
        awk -v lib="$library" '$1 == lib {print $NF; exit}')
    fi
    [ -n "$path" ] || continue
    # dpkg knows a file by the path its package installed, which may differ
    # from the loader's by a merged /usr or a version symbolic link.
    for known in "$path" "/usr$path" "$(readlink -f "$path")"; do
      package=$(dpkg -S "$known" 2>/dev/null | head -n 1 | cut -d: -f1) || true
      if [ -n "$package" ]; then
        packages="$packages
$package"
        break
      fi
    done
  done
fi
packages=$(printf '%s\n' "$packages" | sed '/^$/d' | sort -u | tr '\n' ' ' | sed 's/ $//')

case ${LAUNCHER_USER_TLS_IDENTITY:-OFF} in
  ON | on | 1 | TRUE | true | YES | yes) user_identity=1 ;;
  *) user_identity=0 ;;
esac

substitute() { # source, destination
  sed -e "s|@USER_IDENTITY@|$user_identity|g" -e "s|@NAME@|$name|g" -e "s|@VERSION@|$version|g" \
    -e "s|@PACKAGES@|$packages|g" -e "s|@LIBRARIES@|$libraries|g" -e "s|@TRUST_ROOT@|$trust_root|g" \
    -e "s|@ON_DEMAND@|$on_demand|g" "$1" >"$2"
}
substitute "$here/install.sh" "$stage/$base/install.sh"
substitute "$here/README" "$stage/$base/README"
if [ "$user_identity" = 1 ]; then
  # Its own section on trust replaces the one about a vendor's authority.
  sed -i '/^Web pages reach the launcher over a secure connection to this computer/,/^$/d' \
    "$stage/$base/README"
  substitute "$here/README-user-identity" "$stage/$base/README.more"
  cat "$stage/$base/README.more" >>"$stage/$base/README"
  rm "$stage/$base/README.more"
fi
cp "$here/uninstall.sh" "$stage/$base/uninstall.sh"
chmod 755 "$stage/$base/install.sh" "$stage/$base/uninstall.sh"
cp "$licence" "$stage/$base/LICENSE"
cp "$notices" "$stage/$base/THIRD-PARTY-NOTICES.txt"
chmod 644 "$stage/$base/README" "$stage/$base/LICENSE" "$stage/$base/THIRD-PARTY-NOTICES.txt"

mkdir -p "$(dirname "$output")"
tar -C "$stage" --owner=0 --group=0 --numeric-owner --sort=name -czf "$output.part" "$base"
mv -f "$output.part" "$output"
