#!/usr/bin/env bash
# Installs the Debian packages that building and testing skpush need, when any is missing.
# Sourced or run by the other scripts; safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev sqlite3 libcurl4-openssl-dev
  libgtest-dev libgmock-dev
  # The test servers: FTP and FTPS, and SFTP with the OpenSSH file server behind it.
  python3 python3-pyftpdlib python3-openssl python3-cryptography python3-asyncssh
  openssh-sftp-server openssh-client
  # The SMTP test server.
  python3-aiosmtpd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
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
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
