"""Dropbear (Debian's dropbear-bin), the SSH server of small hosts and routers, as a test
SFTP server on loopback: a host key and user of its own, in a fresh folder; never a service
of the machine. Its SFTP subsystem is OpenSSH's sftp-server, as Debian's dropbear runs it.

Listens on 127.0.0.1, prints "PORT <n>" once it accepts connections, and runs one
`dropbear -i` per connection with the connection as its standard input and output (as
sshdserver.py does with sshd; the connection set TCP_NODELAY, as dropbear sets it when it
accepts connections itself), with dropbear's own flow control: its receive window is small
(24 KB) unless --window says otherwise.

The user (--user) is this process's own uid under another name, with --root as its home
(the log-on folder), and --password as its password, from nss_wrapper's files: nothing of
the machine's own is read or changed.

Options:
  --window N            dropbear's receive window in bytes (-W)
  --log FILE            sftp-server's log (--log-level DEBUG3 names every request); dropbear
                        logs to syslog only in this mode
SIGUSR1 drops every open connection, as a server that goes away does.
--stop-on-stdin-eof ends the server when its standard input ends.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servercommon import password_hash  # noqa: E402
from sshdserver import serve_connections, wrapped_user  # noqa: E402

DROPBEAR = "/usr/sbin/dropbear"
SFTP_SERVER = "/usr/lib/openssh/sftp-server"


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--window", type=int)
    p.add_argument("--log")
    p.add_argument("--log-level", default="INFO")
    p.add_argument("--stop-on-stdin-eof", action="store_true")
    args = p.parse_args()
    args.root = os.path.abspath(args.root)
    return args


def main():
    args = parse_args()
    work = tempfile.mkdtemp(prefix="skpush-dropbear-")
    try:
        host_key = os.path.join(work, "host_key")
        subprocess.run(["dropbearkey", "-t", "ed25519", "-f", host_key], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Dropbear reads the password's hash from the passwd entry (there is no shadow entry).
        env = wrapped_user(work, args.user, args.root, password_hash(args.password))
        command = [DROPBEAR, "-i", "-r", host_key]
        if args.window:
            command += ["-W", str(args.window)]
        if args.log:
            # The subsystem as a forced command (dropbear runs it for "sftp" too), for the
            # file server's own log.
            command += ["-c", f"{SFTP_SERVER} -e -l {args.log_level} 2>>{args.log}"]
        # Dropbear sets TCP_NODELAY on the connections it accepts, not on one it is handed.
        serve_connections(command, env, None, args.stop_on_stdin_eof, nodelay=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
