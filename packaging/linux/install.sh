#!/bin/sh
# Installs the launcher for the user who runs it, without administrator
# rights: the executable and its modules directory under the user's data
# directory, an XDG autostart entry that starts it at every sign-in, and the
# launcher started now. A launcher that makes its own TLS identity makes it at
# that first start, and its CA is added to the user's browsers' NSS databases.
# Installing again upgrades in place and keeps the installed modules and the
# identity (made anew in its last year, or when it is damaged).
#
#   ./install.sh              install (or upgrade) and start
#   ./install.sh --uninstall  stop it and remove everything the install added,
#                             and what the launcher and its updates put there
#                             (uninstall.sh does the same)
set -eu

NAME='@NAME@'
VERSION='@VERSION@'
PACKAGES='@PACKAGES@'
# Libraries the launcher loads only when it needs them, so ldd does not see
# them.
ON_DEMAND='@ON_DEMAND@'
# 1 when the launcher makes a TLS identity of this user's own.
USER_IDENTITY='@USER_IDENTITY@'

HERE=$(cd "$(dirname "$0")" && pwd)
RECORD=.install-record

say() { printf '%s\n' "$*"; }
fail() { printf '%s: %s\n' "$NAME" "$*" >&2; exit 1; }

[ "$(uname -s)" = Linux ] || fail "this archive is for Linux"
[ -n "${HOME:-}" ] || fail "HOME is not set"

# It installs for the user who runs it, into that user's home: run as root
# (sudo), or with another user's HOME (sudo -E, su without -), it would leave
# files there that the user cannot change, and a launcher running as root.
# LAUNCHER_TEST_ALLOW_ROOT is for this project's tests, which run as root:
# it lifts the first check only.
if [ "$(id -u)" = 0 ] && [ "${LAUNCHER_TEST_ALLOW_ROOT:-}" != 1 ]; then
  fail "do not run this as root or with sudo: run it as the user it is for, in that user's own session (it needs no administrator rights)"
fi
# Whether the user running this owns the directory.
mine() { # directory
  # shellcheck disable=SC2012 # the owner's number, which ls -n prints everywhere
  [ "$(LC_ALL=C ls -ldn -- "$1/." | awk '{print $3}')" = "$(id -u)" ]
}
[ -d "$HOME" ] || fail "HOME ($HOME) is not a directory"
mine "$HOME" ||
  fail "HOME ($HOME) belongs to another user: run this as that user, in their own session (not through sudo -E or su without -)"

# XDG base directories; a relative value is invalid and ignored.
xdg_dir() { # value, default
  case ${1:-} in
    /*) printf '%s' "$1" ;;
    *) printf '%s' "$2" ;;
  esac
}
DATA_HOME=$(xdg_dir "${XDG_DATA_HOME:-}" "$HOME/.local/share")
CONFIG_HOME=$(xdg_dir "${XDG_CONFIG_HOME:-}" "$HOME/.config")
DIR=$DATA_HOME/$NAME
AUTOSTART=$CONFIG_HOME/autostart/$NAME.desktop
# The nickname earlier installs gave their CA in every NSS database: each
# install's CA now has a subject of its own, and that is its nickname.
OLD_NICKNAME="$NAME local CA"

# "/proc/PID EXECUTABLE" for every process whose executable this user may see:
# one find where GNU find is at hand, else one readlink per process.
executables() {
  if find /proc/self -maxdepth 0 -printf '' >/dev/null 2>&1; then
    find /proc -mindepth 2 -maxdepth 2 -name exe -printf '%h %l\n' 2>/dev/null || true
  else
    for proc in /proc/[0-9]*; do
      proc_exe=$(readlink "$proc/exe" 2>/dev/null) && printf '%s %s\n' "$proc" "$proc_exe"
    done
  fi
}

# Earlier launchers kept their single-instance lock in the user's runtime
# directory, named after a hash of their path (launcher-HASH.lock); it now
# lies in the install. One that no running launcher holds is left over.
remove_old_locks() {
  [ -n "${XDG_RUNTIME_DIR:-}" ] || return 0
  for old_lock in "$XDG_RUNTIME_DIR"/launcher-????????????????.lock; do
    if [ -f "$old_lock" ] && [ ! -L "$old_lock" ] && [ -O "$old_lock" ] && command -v flock >/dev/null 2>&1; then
      flock -n "$old_lock" rm -f "$old_lock" 2>/dev/null || true
    fi
  done
}

# Stops every process of this user whose executable is the given one (also
# one whose file has been replaced since it started) or, with a trailing "/",
# lies under that directory.
stop_processes() { # executable, or directory/
  pids=$(executables | while read -r proc proc_exe; do
    case $1 in
      */) case $proc_exe in "$1"*) printf '%s ' "${proc#/proc/}" ;; esac ;;
      *) if [ "$proc_exe" = "$1" ] || [ "$proc_exe" = "$1 (deleted)" ]; then printf '%s ' "${proc#/proc/}"; fi ;;
    esac
  done)
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086 # one word per process id
  kill $pids 2>/dev/null || true
  tries=0
  while [ "$tries" -lt 50 ]; do
    alive=""
    for pid in $pids; do
      # An ended process that nobody has reaped yet has no executable link.
      if readlink "/proc/$pid/exe" >/dev/null 2>&1; then alive="$alive $pid"; fi
    done
    [ -n "$alive" ] || return 0
    sleep 0.1
    tries=$((tries + 1))
  done
  # shellcheck disable=SC2086
  kill -KILL $alive 2>/dev/null || true
}

# Stops the installed launcher: the starter first, so that it starts nothing
# again, then the launcher it runs, which may be a version staged by an update
# (launcher.updates/versions/V/launcher) and would otherwise go on serving.
stop_running() { # installed executable
  # The kernel names executables by their path without symbolic links. (Shell
  # variables are global: these names are used nowhere else.)
  stop_dir=$(cd "$(dirname "$1")" 2>/dev/null && pwd -P) || return 0
  stop_processes "$stop_dir/$(basename "$1")"
  stop_processes "$stop_dir/launcher.updates/"
}

# One argument of a desktop entry's Exec key: quoted, with the escapes of the
# quoting rule applied first and those of the string type on top.
exec_argument() {
  printf '"%s"' "$(printf '%s' "$1" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')"
}

# Makes a directory with its missing parents, and notes in the record those
# it made, so that uninstalling removes them again (when empty).
make_dirs() { # directory, record file
  missing=""
  d=$1
  while [ ! -d "$d" ]; do
    missing="$d
$missing"
    d=$(dirname "$d")
  done
  mkdir -p "$1"
  printf '%s' "$missing" | while IFS= read -r made; do
    [ -n "$made" ] && printf 'made %s\n' "$made" >>"$2"
  done
  return 0
}

start_launcher() {
  mkdir -p "$DIR/tmp"
  # Partial downloads go to tmp/ inside the install, so uninstalling removes them.
  if command -v setsid >/dev/null 2>&1; then
    TMPDIR="$DIR/tmp" setsid "$DIR/launcher" </dev/null >/dev/null 2>&1 &
  else
    TMPDIR="$DIR/tmp" nohup "$DIR/launcher" </dev/null >/dev/null 2>&1 &
  fi
  pid=$!
  # It ends at once, with code 0, only when none of its ports can be opened.
  sleep 1
  kill -0 "$pid" 2>/dev/null ||
    fail "installed, but it did not keep running: are ports 25945-25949 all taken by other programs?"
}

# The NSS databases this user's browsers read their trusted CAs from:
# Chromium's (Chrome's too; made when missing) and each Firefox profile's,
# installed from a package, a snap or a flatpak.
nss_databases() {
  printf '%s\n' "$HOME/.pki/nssdb"
  for db in "$HOME/snap/chromium/current/.pki/nssdb" "$HOME"/.mozilla/firefox/*/ \
    "$HOME"/snap/firefox/common/.mozilla/firefox/*/ \
    "$HOME"/.var/app/org.mozilla.firefox/.mozilla/firefox/*/; do
    if [ -f "$db/cert9.db" ]; then printf '%s\n' "${db%/}"; fi
  done
}

# The body of the first PEM certificate in a file, decoded, on stdout.
pem_der() { # PEM file
  sed -n '/-----BEGIN CERTIFICATE-----/,/-----END CERTIFICATE-----/{/-----/d;p;}' "$1" | tr -d '\r\n ' |
    if command -v base64 >/dev/null 2>&1; then base64 -d; else openssl base64 -d -A; fi
}

# The SHA-256 fingerprint of the certificate in a PEM file, in lower-case
# hex: what tells this install's CA from any other, whatever its name.
fingerprint() { # PEM file
  if command -v sha256sum >/dev/null 2>&1; then
    pem_der "$1" | sha256sum | cut -d' ' -f1
  else
    pem_der "$1" | openssl dgst -sha256 -r | cut -d' ' -f1
  fi
}

# Whether this system can decode and hash certificates (coreutils, or openssl).
can_fingerprint() {
  { command -v base64 >/dev/null 2>&1 || command -v openssl >/dev/null 2>&1; } &&
    { command -v sha256sum >/dev/null 2>&1 || command -v openssl >/dev/null 2>&1; }
}

# The common name of a self-signed certificate in a PEM file (its issuer's,
# the first name in it), when it is plain printable ASCII.
common_name() { # PEM file
  pem_der "$1" | od -An -v -tx1 | tr -d ' \n' | LC_ALL=C awk '
    function value(hex,   i, v) {
      v = 0
      for (i = 1; i <= length(hex); i++) v = v * 16 + index("0123456789abcdef", substr(hex, i, 1)) - 1
      return v
    }
    {
      rest = $0; at = 0
      # The attribute type commonName (2.5.4.3), on a byte boundary.
      while ((i = index(rest, "0603550403")) > 0) {
        at += i
        if (at % 2 == 1) {
          n = value(substr($0, at + 12, 2))
          if (n == 0 || n > 64) exit 1
          for (j = 0; j < n; j++) {
            c = value(substr($0, at + 14 + 2 * j, 2))
            if (c < 32 || c > 126) exit 1
            name = name sprintf("%c", c)
          }
          print name
          exit 0
        }
        rest = substr($0, at + 1)
      }
      exit 1
    }'
}

# The fingerprints of the PEM certificates on stdin, one a line.
pem_fingerprints() {
  tr -d '\r' | awk '/-----BEGIN CERTIFICATE-----/ {n++} n {print > (dir "/" n ".pem")}' dir="$1"
  for pem in "$1"/*.pem; do
    if [ -f "$pem" ]; then fingerprint "$pem"; fi
  done
}

# Takes the certificate with this fingerprint, under this nickname, out of
# one database. Nothing else goes: certutil deletes by nickname only, so it
# deletes nothing when another certificate shares the nickname. Fails when
# the certificate may still be there.
remove_ca() { # database, fingerprint, nickname
  [ -f "$1/cert9.db" ] || return 0
  certutil -L -d "sql:$1" >/dev/null 2>&1 || return 1
  remove_tries=0
  while [ "$remove_tries" -lt 5 ]; do
    listed=$(mktemp -d)
    if ! certutil -L -d "sql:$1" -n "$3" -a >"$listed/all" 2>/dev/null; then
      rm -rf "$listed"
      return 0 # no certificate of that nickname
    fi
    found=$(pem_fingerprints "$listed" <"$listed/all")
    rm -rf "$listed"
    printf '%s\n' "$found" | grep -qxF "$2" || return 0
    if printf '%s\n' "$found" | grep -qvxF "$2"; then return 1; fi
    certutil -D -d "sql:$1" -n "$3" >/dev/null 2>&1 || return 1
    remove_tries=$((remove_tries + 1))
  done
  return 1
}

# Removes the CAs the record names ("ca FINGERPRINT NICKNAME"), all but the
# one given (under its nickname), from every database the record names. A CA
# taken out of every database leaves the record; for each that could not be,
# it says what to run. Fails when any is left.
distrust_ca() { # record file, fingerprint and nickname to keep
  grep -q '^ca ' "$1" || return 0
  if ! command -v certutil >/dev/null 2>&1; then
    left_behind "$1" "${2:-}" "certutil is missing (Debian, Ubuntu: libnss3-tools; Fedora: nss-tools; Arch: nss)"
    return 1
  fi
  if ! can_fingerprint; then
    left_behind "$1" "${2:-}" "this system has neither base64 and sha256sum nor openssl to tell it apart"
    return 1
  fi
  kept=$(mktemp)
  distrust_status=0
  # shellcheck disable=SC2094 # the record is rewritten after the loop
  while IFS= read -r line; do
    case $line in
      "ca "*) ;;
      *)
        printf '%s\n' "$line" >>"$kept"
        continue
        ;;
    esac
    ca_fp=${line#ca }
    ca_nick=${ca_fp#* }
    ca_fp=${ca_fp%% *}
    if [ "$line" = "ca ${2:-}" ]; then
      printf '%s\n' "$line" >>"$kept"
      continue
    fi
    # shellcheck disable=SC2094 # the record is rewritten after the loop
    if ! sed -n 's/^nssdb //p' "$1" | {
      left=0
      while IFS= read -r db; do
        if ! remove_ca "$db" "$ca_fp" "$ca_nick" </dev/null; then
          left=1
          say "Could not remove the CA \"$ca_nick\" from $db; a browser that is running may hold it. Close it, and run:"
          say "  certutil -D -d \"sql:$db\" -n \"$ca_nick\"   (its SHA-256 fingerprint: $ca_fp)"
        fi
      done
      exit "$left"
    }; then
      printf '%s\n' "$line" >>"$kept"
      distrust_status=1
    fi
  done <"$1"
  cat "$kept" >"$1"
  rm -f "$kept"
  return "$distrust_status"
}

# Earlier installs noted the databases only, and trusted the CA under a
# nickname that every install shared: only the certificate that is this
# install's own ca.pem may go, so the record notes its fingerprint.
note_old_ca() { # install directory
  if grep -q '^nssdb ' "$1/$RECORD" && ! grep -q '^ca ' "$1/$RECORD" &&
    [ -f "$1/identity/ca.pem" ] && can_fingerprint; then
    printf 'ca %s %s\n' "$(fingerprint "$1/identity/ca.pem")" "$OLD_NICKNAME" >>"$1/$RECORD"
  fi
}

# Says which recorded CAs stay trusted, and how to remove them.
left_behind() { # record file, fingerprint and nickname to skip, why
  say "Could not remove the launcher's CA from your browsers: $3. To remove it by hand:"
  sed -n 's/^ca //p' "$1" | while IFS= read -r ca_line; do
    ca_fp=${ca_line%% *}
    ca_nick=${ca_line#* }
    [ "ca $ca_line" != "ca $2" ] || continue
    sed -n 's/^nssdb //p' "$1" | while IFS= read -r db; do
      say "  certutil -D -d \"sql:$db\" -n \"$ca_nick\"   (its SHA-256 fingerprint: $ca_fp)"
    done
  done
}

# Adds the CA to every database under its own name, takes out the CAs this
# install added before (an earlier identity's, or this one's under the
# nickname of earlier installs), and notes each database and the CA in the
# record for the uninstall.
trust_ca() { # CA certificate file, record file
  if ! command -v certutil >/dev/null 2>&1; then
    say "No browser trusts the launcher yet: certutil is missing (Debian, Ubuntu: libnss3-tools;"
    say "Fedora: nss-tools; Arch: nss). Install it and run install.sh again."
    return 0
  fi
  can_fingerprint || fail "installed, but this system has neither base64 and sha256sum nor openssl to tell the launcher's CA apart"
  fp=$(fingerprint "$1")
  nick=$(common_name "$1") || nick=""
  [ -n "$nick" ] || nick="$OLD_NICKNAME $(printf '%s' "$fp" | cut -c1-8)"
  distrust_ca "$2" "$fp $nick" || say "Those CAs stay trusted, and are removed when you uninstall."
  nss_databases | while IFS= read -r db; do
    if [ ! -f "$db/cert9.db" ]; then
      mkdir -p "$db" && certutil -N -d "sql:$db" --empty-password >/dev/null 2>&1 </dev/null || continue
    fi
    listed=$(mktemp -d)
    present=0
    if certutil -L -d "sql:$db" -n "$nick" -a >"$listed/all" 2>/dev/null </dev/null &&
      pem_fingerprints "$listed" <"$listed/all" | grep -qxF "$fp"; then
      present=1
    fi
    rm -rf "$listed"
    if [ "$present" = 1 ] || certutil -A -d "sql:$db" -n "$nick" -t C,, -i "$1" >/dev/null 2>&1 </dev/null; then
      grep -qxF "nssdb $db" "$2" || printf 'nssdb %s\n' "$db" >>"$2"
      grep -qxF "ca $fp $nick" "$2" || printf 'ca %s %s\n' "$fp" "$nick" >>"$2"
      say "Your browsers trust it through: $db"
    else
      say "Could not add the launcher's CA to $db"
    fi
  done
}

# Waits for the identity the launcher makes at its first start, then trusts it.
trust_identity() {
  ca=$DIR/identity/ca.pem
  tries=0
  while [ ! -f "$ca" ] && [ "$tries" -lt 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  [ -f "$ca" ] || fail "installed, but the launcher made no TLS identity in $DIR/identity"
  trust_ca "$ca" "$DIR/$RECORD"
}

# Transfers refuse a libcurl older than this (the launcher logs why and
# fetches nothing); its version text is inside the library.
MIN_CURL=7.85.0
check_curl_version() {
  curl_path=$({ ldconfig -p || /sbin/ldconfig -p; } 2>/dev/null | awk '$1 == "libcurl.so.4" {print $NF; exit}') || return 0
  [ -n "$curl_path" ] && [ -r "$curl_path" ] || return 0
  found=$(LC_ALL=C grep -a -o -m1 'libcurl/[0-9][0-9.]*' "$curl_path" 2>/dev/null | head -n1 | cut -d/ -f2) || return 0
  [ -n "$found" ] || return 0
  oldest=$(printf '%s\n%s\n' "$found" "$MIN_CURL" | sort -t. -k1,1n -k2,2n -k3,3n | head -n1)
  [ "$oldest" = "$MIN_CURL" ] || [ "$found" = "$MIN_CURL" ] ||
    fail "this system's libcurl is $found; the launcher needs $MIN_CURL or newer"
}

install() {
  [ -x "$HERE/launcher" ] || fail "run install.sh from the unpacked archive (launcher not found beside it)"
  case $DIR$AUTOSTART in
    *'
'*) fail "the install path holds a line break" ;;
  esac
  if command -v ldd >/dev/null 2>&1; then
    missing=$(ldd "$HERE/launcher" 2>/dev/null | awk '/not found/ {print $1}' | tr '\n' ' ')
    known=$({ ldconfig -p || /sbin/ldconfig -p; } 2>/dev/null) || known=""
    for library in $ON_DEMAND; do
      if [ -n "$known" ] && ! printf '%s\n' "$known" | awk -v lib="$library" '$1 == lib {found=1} END {exit !found}'; then
        missing="$missing$library "
      fi
    done
    if [ -n "$missing" ]; then
      hint=""
      [ -n "$PACKAGES" ] && hint=" On Debian and its derivatives they come with: $PACKAGES."
      fail "this system lacks libraries the launcher needs: $missing.$hint"
    fi
  fi
  check_curl_version

  # An install made as root, before that was refused, cannot be changed.
  for own in "$DIR" "$DIR/identity"; do
    if [ -d "$own" ] && ! mine "$own"; then
      fail "$own belongs to another user (an install made with sudo?): remove $DIR as that user, then install again"
    fi
  done
  upgrade=0
  if [ -f "$DIR/$RECORD" ]; then upgrade=1; fi
  stop_running "$DIR/launcher"
  remove_old_locks
  # The installed version runs: versions an update staged for the earlier
  # install go (the install's rollout number and record serial stay).
  rm -rf "$DIR/launcher.updates"

  if [ "$upgrade" = 0 ]; then
    staged_record=$(mktemp)
    make_dirs "$DIR" "$staged_record"
    make_dirs "$(dirname "$AUTOSTART")" "$staged_record"
    printf 'autostart %s\n' "$AUTOSTART" >>"$staged_record"
    mv "$staged_record" "$DIR/$RECORD"
  fi
  mkdir -p "$DIR/modules" "$DIR/tmp" "$(dirname "$AUTOSTART")"
  note_old_ca "$DIR"
  if [ "$USER_IDENTITY" != 1 ]; then
    distrust_ca "$DIR/$RECORD" || say "Those CAs stay trusted, and are removed when you uninstall."
  fi
  # Replaced by renaming, so nothing ever runs a half-written file.
  cp "$HERE/launcher" "$DIR/.launcher.new"
  chmod 755 "$DIR/.launcher.new"
  mv -f "$DIR/.launcher.new" "$DIR/launcher"
  if [ "$USER_IDENTITY" = 1 ]; then
    # The launcher reads its certificates' dates: in their last year, or
    # when the identity is damaged or lacks its key, it goes, and the
    # launcher makes a new one below.
    check=0
    "$DIR/launcher" --check-identity >/dev/null 2>&1 || check=$?
    if [ "$check" = 10 ]; then
      # The old CA leaves the browsers when the new one is added (below); the
      # record keeps what it takes to remove it until then.
      rm -rf "$DIR/identity"
      say "Made the TLS identity anew: the one there was near its end, damaged or incomplete."
    fi
  fi
  cp "$HERE/install.sh" "$DIR/.install.sh.new" && mv -f "$DIR/.install.sh.new" "$DIR/install.sh"
  cp "$HERE/uninstall.sh" "$DIR/.uninstall.sh.new" && mv -f "$DIR/.uninstall.sh.new" "$DIR/uninstall.sh"
  chmod 755 "$DIR/install.sh" "$DIR/uninstall.sh"

  cat >"$AUTOSTART.new" <<EOF
[Desktop Entry]
Type=Application
Version=1.0
Name=$NAME
Comment=Lets web pages use this computer's native modules
Exec=env $(exec_argument "TMPDIR=$DIR/tmp") $(exec_argument "$DIR/launcher")
Terminal=false
X-GNOME-Autostart-enabled=true
EOF
  mv -f "$AUTOSTART.new" "$AUTOSTART"

  start_launcher
  if [ "$USER_IDENTITY" = 1 ]; then trust_identity; fi
  if [ "$upgrade" = 1 ]; then say "$NAME $VERSION: upgraded in $DIR"; else say "$NAME $VERSION: installed in $DIR"; fi
  say "It runs now, and starts at every sign-in ($AUTOSTART)."
  say "To remove it: $DIR/uninstall.sh"
}

uninstall() {
  # From inside an install, that install; otherwise the one this user's
  # directories point at.
  target=$DIR
  if [ -f "$HERE/$RECORD" ]; then target=$HERE; fi
  if [ ! -f "$target/$RECORD" ]; then
    say "$NAME is not installed in $target: nothing to remove."
    return 0
  fi
  stop_running "$target/launcher"
  remove_old_locks
  autostart=$(sed -n 's/^autostart //p' "$target/$RECORD")
  made=$(sed -n 's/^made //p' "$target/$RECORD")
  if [ -n "$autostart" ]; then rm -f "$autostart"; fi
  note_old_ca "$target"
  if ! distrust_ca "$target/$RECORD"; then
    # What it takes to remove the CA later stays: the record, the CA
    # certificate, and this script to run again. The rest goes.
    for entry in "$target"/* "$target"/.[!.]* "$target"/..?*; do
      case ${entry##*/} in
        "$RECORD" | install.sh | uninstall.sh | identity | '*' | '.[!.]*' | '..?*') ;;
        *) rm -rf "$entry" ;;
      esac
    done
    find "$target/identity" -mindepth 1 ! -name ca.pem -exec rm -rf {} + 2>/dev/null || true
    say "$NAME: removed the launcher and its autostart entry, but your browsers still trust its CA."
    say "Remove it as shown above, or run $target/uninstall.sh again once it can"
    say "(that folder keeps what it takes until then)."
    exit 1
  fi
  rm -rf "$target"
  # Directories the install made, deepest first, if nothing else uses them.
  printf '%s\n' "$made" | sort -r | while IFS= read -r d; do
    if [ -n "$d" ]; then rmdir "$d" 2>/dev/null || true; fi
  done
  say "$NAME: removed $target, its autostart entry and its CA from your browsers."
}

case ${1:-} in
  "") install ;;
  --uninstall) uninstall ;;
  *) fail "usage: install.sh [--uninstall]" ;;
esac
