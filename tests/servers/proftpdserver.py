"""ProFTPD (Debian's proftpd-core, with mod_tls from proftpd-mod-crypto) for the tests, the
demo and the benchmark: started as this script's child with a configuration of its own in a
temporary folder, on loopback, never as a system service.

Prints "PORT <n>" once the server accepts connections. One user, whose home is --root (the
log-on folder; also "/" when the server runs as root, which confines the user there); each
--account USER PASSWORD ROOT adds another with a home of its own.
  --tls explicit    AUTH TLS, required for the log-on and for every data connection
  --tls implicit    TLS from the first byte, data connections protected
  --certdir DIR     the server's cert.pem and key.pem, made there when missing (self-signed,
                    or with --ca DIR signed by the CA kept in DIR as ca.pem and ca.key)
  --port N          this port (a server started again with the same address); default: a
                    free one
  --log FILE        every command received, one a line (ProFTPD hides the password)
  --tls-log FILE    mod_tls's own log (session reuse, handshakes)
  --sftp            SFTP (mod_sftp) instead of FTP, with a fresh RSA host key and password
                    log-on
  --passive-ports FIRST-LAST   the passive data connections' ports (PassivePorts)
  --max-clients-per-user N   at most N sessions of a user at once (MaxClientsPerUser): one
                    more is refused after USER with "530 Sorry, the maximum number of
                    clients (N) for this user are already connected."
mod_tls runs in its default mode: every data connection must resume the TLS session of the
control connection.
--stop-on-stdin-eof ends the server when its standard input ends.
"""
import grp
import os
import pwd
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servercommon import (accounts, ftp_server_arguments, launch, password_hash, serve,  # noqa: E402
                          server_certificate)

PROFTPD = "/usr/sbin/proftpd"
MODULES = "/usr/lib/proftpd"


def parse_args():
    p = ftp_server_arguments()
    p.add_argument("--ca")
    p.add_argument("--port", type=int)
    p.add_argument("--tls-log")
    p.add_argument("--sftp", action="store_true")
    p.add_argument("--max-clients-per-user", type=int)
    p.add_argument("--passive-ports")
    return p.parse_args()


def configuration(args, work, port):
    root = os.geteuid() == 0
    lines = [
        "ServerType standalone",
        'ServerName "skpush test server"',
        "DefaultAddress 127.0.0.1",
        "SocketBindTight on",
        "UseIPv6 off",
        "Port %d" % port,
        "MaxInstances 50",
        "PidFile %s/proftpd.pid" % work,
        "ScoreboardFile %s/proftpd.scoreboard" % work,
        "DelayTable %s/proftpd.delay" % work,
        "SystemLog %s/system.log" % work,
        "WtmpLog off",
        "TransferLog none",
        "UseReverseDNS off",
        "AuthOrder mod_auth_file.c",
        "AuthUserFile %s/passwd" % work,
        "RequireValidShell off",
        "UseFtpUsers off",
        "AllowOverwrite on",
        "Umask 022",
        "ModulePath %s" % MODULES,
    ]
    if root:
        # The user stands for root here: the test's folders are root's.
        lines += ["RootLogin on", "DefaultRoot ~"]
    else:
        lines += ["User %s" % pwd.getpwuid(os.getuid()).pw_name,
                  "Group %s" % grp.getgrgid(os.getgid()).gr_name]
    if args.passive_ports:
        lines.append("PassivePorts %s %s" % tuple(args.passive_ports.split("-")))
    if args.max_clients_per_user:
        lines.append("MaxClientsPerUser %d" % args.max_clients_per_user)
    if args.log:
        lines += ['LogFormat commands "%r"', "ExtendedLog %s ALL commands" % os.path.abspath(args.log)]
    if args.sftp:
        host_key = os.path.join(work, "sftp_host_key")
        if not os.path.exists(host_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", host_key],
                           check=True)
        lines += [
            "LoadModule mod_sftp.c",
            "SFTPEngine on",
            "SFTPHostKey %s" % host_key,
            "SFTPAuthMethods password",
            "SFTPLog %s/sftp.log" % work,
        ]
    if args.tls != "none":
        cert, key = server_certificate(args.certdir, args.ca)
        with open(os.path.join(work, "cert.pem"), "wb") as f:
            f.write(cert)
        with open(os.path.join(work, "key.pem"), "wb") as f:
            f.write(key)
        os.chmod(os.path.join(work, "key.pem"), 0o600)
        lines += [
            "LoadModule mod_tls.c",
            "TLSEngine on",
            "TLSLog %s" % os.path.abspath(args.tls_log or os.path.join(work, "tls.log")),
            "TLSECCertificateFile %s/cert.pem" % work,
            "TLSECCertificateKeyFile %s/key.pem" % work,
            "TLSRequired on",
            "TLSVerifyClient off",
        ]
        if args.tls == "implicit":
            lines.append("TLSOptions UseImplicitSSL")
    return "\n".join(lines) + "\n"


def start(args, work):
    """Starts ProFTPD on a port of its own; returns (process, port)."""
    uid, gid = os.geteuid(), os.getegid()
    with open(os.path.join(work, "passwd"), "w") as f:
        for user, password, home in accounts(args):
            f.write("%s:%s:%d:%d::%s:/bin/false\n" % (user, password_hash(password), uid, gid, home))
    os.chmod(os.path.join(work, "passwd"), 0o600)

    def command(port):
        conf = os.path.join(work, "proftpd.conf")
        with open(conf, "w") as f:
            f.write(configuration(args, work, port))
        return [PROFTPD, "--nodaemon", "--config", conf]

    return launch("ProFTPD", work, command, port=args.port, logs=("system.log",))


def main():
    args = parse_args()
    serve("ProFTPD", "skpush-proftpd-", lambda work: start(args, work), args.stop_on_stdin_eof)


if __name__ == "__main__":
    main()
