#!/usr/bin/env bash
# Installs the Debian packages that building and testing skpush need, when any is missing.
# Sourced or run by the other scripts; safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev sqlite3 libcurl4-openssl-dev libssl-dev libssh-dev
  libgtest-dev libgmock-dev
  # The desktop window (Qt 6 Widgets); its tests run on Qt's offscreen platform.
  qt6-base-dev
  # The manual pages: help2man makes them from the programs' --help, scdoc the page of the
  # store and the run's files.
  help2man scdoc
  # The test servers: ProFTPD for FTP and FTPS, FTP and FTPS with faults on pyftpdlib; SFTP
  # on OpenSSH's sshd (its users and PAM log-on from the wrappers, so that the machine's own
  # are never touched), and the OpenSSH file server behind asyncssh for the faults sshd
  # cannot show.
  proftpd-core proftpd-mod-crypto
  # pure-ftpd's libraries (pure-ftpd itself is unpacked below).
  libsodium23
  python3 python3-pyftpdlib python3-openssl python3-cryptography python3-asyncssh
  openssh-server openssh-sftp-server openssh-client libnss-wrapper libpam-wrapper
  # Dropbear, the SSH server of small hosts, for SFTP with its small windows (the binaries
  # only: dropbear-bin has no service to start).
  dropbear-bin
  # The HTTP proxy of the weather-network tests.
  tinyproxy
  # The SMTP test server.
  python3-aiosmtpd
)

# pure-ftpd, a test server too: Debian's package conflicts with ProFTPD's (both are the
# machine's "ftp-server"), so it is unpacked here, not installed; the tests start it from
# this folder (tests/servers/pureftpdserver.py).
pure_ftpd_dir=/opt/skpush-tests/pure-ftpd

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ -x "$pure_ftpd_dir/usr/sbin/pure-ftpd" ] || missing+=("pure-ftpd (unpacked into $pure_ftpd_dir)")
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=""
elif command -v sudo >/dev/null 2>&1; then
  sudo="sudo"
else
  echo "These Debian packages are missing and this user cannot install them: ${missing[*]}" >&2
  exit 1
fi
# ProFTPD is for the tests, which start it with their own configuration: installed, it must
# not run (or start at boot) as the machine's FTP server. A configuration that says inetd,
# written before the package is installed, keeps its installation from starting it.
if [[ " ${missing[*]} " == *" proftpd-core "* ]] && [ ! -e /etc/proftpd/proftpd.conf ]; then
  $sudo mkdir -p /etc/proftpd
  printf '%s\n' "# Written by skpush's scripts/deps.sh: ProFTPD is here for skpush's tests, which start" \
    "# it with a configuration of their own. It does not run as this machine's FTP server." \
    "Include /etc/proftpd/modules.conf" "ServerType inetd" | $sudo tee /etc/proftpd/proftpd.conf >/dev/null
fi
# The tests start sshd, dropbear and tinyproxy themselves too: their installation must not start them as
# services of this machine (a policy that refuses service starts, for the time of the install).
nostart=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null && $sudo chmod 755 /usr/sbin/policy-rc.d
  nostart=/usr/sbin/policy-rc.d
fi
$sudo apt-get update -q
packages_missing=()
for p in "${missing[@]}"; do
  [[ "$p" == pure-ftpd* ]] || packages_missing+=("$p")
done
if [ ${#packages_missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${packages_missing[@]}" || {
    [ -z "$nostart" ] || $sudo rm -f "$nostart"
    exit 1
  }
fi
[ -z "$nostart" ] || $sudo rm -f "$nostart"
if [ ! -x "$pure_ftpd_dir/usr/sbin/pure-ftpd" ]; then
  download=$(mktemp -d)
  (cd "$download" && $sudo apt-get download -q -o APT::Sandbox::User=root pure-ftpd)
  $sudo mkdir -p "$pure_ftpd_dir"
  $sudo dpkg-deb -x "$download"/pure-ftpd_*.deb "$pure_ftpd_dir"
  $sudo rm -rf "$download"
fi
