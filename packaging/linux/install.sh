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
# The name the CA has in the browsers' certificate lists.
NICKNAME="$NAME local CA"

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

# Adds the CA to every database, replacing one of an earlier install, and
# notes each database in the record for the uninstall.
trust_ca() { # CA certificate file, record file
  if ! command -v certutil >/dev/null 2>&1; then
    say "No browser trusts the launcher yet: certutil is missing (Debian, Ubuntu: libnss3-tools;"
    say "Fedora: nss-tools; Arch: nss). Install it and run install.sh again."
    return 0
  fi
  nss_databases | while IFS= read -r db; do
    if [ ! -f "$db/cert9.db" ]; then
      mkdir -p "$db" && certutil -N -d "sql:$db" --empty-password >/dev/null 2>&1 || continue
    fi
    while certutil -D -d "sql:$db" -n "$NICKNAME" >/dev/null 2>&1; do :; done
    if certutil -A -d "sql:$db" -n "$NICKNAME" -t C,, -i "$1" >/dev/null 2>&1; then
      grep -qxF "nssdb $db" "$2" || printf 'nssdb %s\n' "$db" >>"$2"
      say "Your browsers trust it through: $db"
    else
      say "Could not add the launcher's CA to $db"
    fi
  done
}

# Removes the CA from every database the record names.
distrust_ca() { # record file
  command -v certutil >/dev/null 2>&1 || return 0
  sed -n 's/^nssdb //p' "$1" | while IFS= read -r db; do
    while certutil -D -d "sql:$db" -n "$NICKNAME" >/dev/null 2>&1; do :; done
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
  if [ "$USER_IDENTITY" != 1 ]; then distrust_ca "$DIR/$RECORD"; fi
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
      distrust_ca "$DIR/$RECORD"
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
  distrust_ca "$target/$RECORD"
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
