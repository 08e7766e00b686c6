"""pure-ftpd (Debian's pure-ftpd package) for the tests: started as this script's child with
a command line of its own, on loopback, never as a system service. Debian's package conflicts
with ProFTPD's (both are the machine's FTP server), so scripts/deps.sh unpacks it, without
installing it, into PURE_FTPD_DIR (or $SKPUSH_PURE_FTPD_DIR).

Prints "PORT <n>" once the server accepts connections. Its users are virtual ones (a puredb
of its own), each confined to its home: --root for --user, and one more for each --account
USER PASSWORD ROOT. pure-ftpd lets no user act as root, so the users act as nobody
(65534:65534), and the homes are given to nobody, with everything in them, at the start:
files put there later are not the users' own.
  --no-rename        renames are refused (RNFR gets "550 Rename/move failure")
  --keep-all-files   deletions are refused (pure-ftpd's "keep all files")
  --tls explicit     TLS demanded: a log-on in clear gets "421" after USER, and every data
                     connection is protected; --certdir DIR holds the server's certificate
--stop-on-stdin-eof ends the server when its standard input ends.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servercommon import (accounts, ftp_server_arguments, launch, password_hash, serve,  # noqa: E402
                          server_certificate)

PURE_FTPD_DIR = os.environ.get("SKPUSH_PURE_FTPD_DIR", "/opt/skpush-tests/pure-ftpd")
PURE_FTPD = os.path.join(PURE_FTPD_DIR, "usr/sbin/pure-ftpd")
PURE_PW = os.path.join(PURE_FTPD_DIR, "usr/bin/pure-pw")
NOBODY = 65534


def parse_args():
    p = ftp_server_arguments()
    p.add_argument("--no-rename", action="store_true")
    p.add_argument("--keep-all-files", action="store_true")
    args = p.parse_args()
    if args.tls == "implicit":
        p.error("Debian's pure-ftpd has no TLS from the first byte")
    if args.log:
        p.error("pure-ftpd logs its commands to syslog only")
    return args


def give_to_nobody(root):
    for folder, dirs, files in os.walk(root):
        for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
            os.lchown(name, NOBODY, NOBODY)


def start(args, work):
    """Writes the users' database and starts pure-ftpd on a port of its own; returns
    (process, port)."""
    if os.geteuid() != 0:
        sys.exit("pure-ftpd runs its sessions as a user of their own: it needs root")
    if not os.access(PURE_FTPD, os.X_OK):
        sys.exit("pure-ftpd is not at %s: scripts/deps.sh unpacks it there" % PURE_FTPD)
    passwd = os.path.join(work, "pureftpd.passwd")
    database = os.path.join(work, "pureftpd.pdb")
    with open(passwd, "w") as f:
        for user, password, home in accounts(args):
            give_to_nobody(home)
            # "/./" confines the user to the home.
            f.write("%s:%s:%d:%d::%s/./::::::::::::\n" % (user, password_hash(password), NOBODY, NOBODY, home))
    os.chmod(passwd, 0o600)
    subprocess.run([PURE_PW, "mkdb", database, "-f", passwd], check=True, stdout=subprocess.DEVNULL)
    options = ["-l", "puredb:" + database, "-E", "-A", "-H", "-f", "none", "-g", os.path.join(work, "pure-ftpd.pid")]
    if args.no_rename:
        options.append("-G")
    if args.keep_all_files:
        options.append("-K")
    if args.tls == "explicit":
        cert, key = server_certificate(args.certdir)
        pem = os.path.join(work, "server.pem")
        with open(os.open(pem, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
            f.write(key + cert)
        options += ["-Y", "3", "-2", pem]
    return launch("pure-ftpd", work, lambda port: [PURE_FTPD, "-S", "127.0.0.1,%d" % port] + options)


def main():
    args = parse_args()
    serve("pure-ftpd", "skpush-pure-ftpd-", lambda work: start(args, work), args.stop_on_stdin_eof)


if __name__ == "__main__":
    main()
