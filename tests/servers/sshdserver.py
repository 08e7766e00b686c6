"""OpenSSH's sshd as a test server on loopback: a configuration, host key, authorized keys
and user of its own, in a fresh folder; never the system's service.

Listens on 127.0.0.1, prints "PORT <n>" once it accepts connections, and runs one
`sshd -i` per connection with the connection as its standard input and output, so every
connection is a real sshd with its key exchange, log-on, privilege separation and its
SFTP file server (OpenSSH's sftp-server, as Debian runs it).

The user (--user) is this process's own uid under another name, with --root as its home
(the log-on folder). Passwords go through PAM, as on a Debian server: the user, group and
PAM set-up come from nss_wrapper and pam_wrapper (pam_matrix holds the password), so
nothing of the machine's own is read or changed. As root, sshd needs its empty privilege
separation folder /run/sshd; it is made when missing.

Options:
  --password P          password log-on (PAM)
  --kbd-only            the password only by keyboard-interactive, as some servers offer it
  --authorized-key F    a public key file (OpenSSH format) that may log on; repeatable
  --host-key F          the host's private key (default: a fresh Ed25519 key)
  --log FILE            sshd's log, with the SFTP server's lines (--log-level DEBUG3 names
                        every request)
SIGUSR1 drops every open connection, as a server that goes away does.
--stop-on-stdin-eof ends the server when its standard input ends.
"""
import argparse
import os
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servercommon import stop_on_stdin_eof  # noqa: E402

SSHD = "/usr/sbin/sshd"
LIBDIR = "/usr/lib/x86_64-linux-gnu"
for candidate in ("/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"):
    if os.path.exists(os.path.join(candidate, "libnss_wrapper.so")):
        LIBDIR = candidate
        break
PAM_MATRIX = os.path.join(LIBDIR, "pam_wrapper", "pam_matrix.so")


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password")
    p.add_argument("--kbd-only", action="store_true")
    p.add_argument("--authorized-key", action="append", default=[])
    p.add_argument("--host-key")
    p.add_argument("--log")
    p.add_argument("--log-level", default="INFO")
    p.add_argument("--stop-on-stdin-eof", action="store_true")
    args = p.parse_args()
    args.root = os.path.abspath(args.root)
    if args.password is None and not args.authorized_key:
        p.error("give --password, --authorized-key or both")
    return args


def write(path, text, mode=0o600):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def wrapped_user(work, user, root, password_field="x"):
    """The user (this process's own uid under another name, with `root` as its home) and its
    group, in nss_wrapper's files in `work`; returns the environment that makes a server see
    them. `password_field` is the passwd file's password (a crypt hash for servers that read
    it there)."""
    uid, gid = os.getuid(), os.getgid()
    write(os.path.join(work, "passwd"),
          f"{user}:{password_field}:{uid}:{gid}:Test user:{root}:/bin/sh\n"
          "sshd:x:65534:65534:sshd:/run/sshd:/usr/sbin/nologin\n", 0o644)
    write(os.path.join(work, "group"), f"testgroup:x:{gid}:\nnogroup:x:65534:\n", 0o644)
    return dict(os.environ,
                LD_PRELOAD=f"{LIBDIR}/libnss_wrapper.so",
                NSS_WRAPPER_PASSWD=os.path.join(work, "passwd"),
                NSS_WRAPPER_GROUP=os.path.join(work, "group"))


def set_up(args, work):
    """The configuration folder; returns (config path, environment of sshd)."""
    host_key = os.path.join(work, "host_key")
    if args.host_key:
        shutil.copy(args.host_key, host_key)
        os.chmod(host_key, 0o600)
    else:
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key], check=True)
    keys = ""
    for k in args.authorized_key:
        with open(k) as f:
            keys += f.read().strip() + "\n"
    write(os.path.join(work, "authorized_keys"), keys, 0o644)

    env = wrapped_user(work, args.user, args.root)
    # pam_matrix: "user:password:service"; without a password log-on, one nobody knows.
    password = args.password if args.password is not None else os.urandom(12).hex()
    passdb = os.path.join(work, "passdb")
    write(passdb, f"{args.user}:{password}:sshd\n")
    pam = os.path.join(work, "pam.d")
    os.mkdir(pam)
    write(os.path.join(pam, "sshd"),
          "".join(f"{kind} required {PAM_MATRIX} passdb={passdb}\n"
                  for kind in ("auth", "account", "password", "session")), 0o644)

    # The file server Debian's sshd runs; with a log, its request lines go there too.
    sftp = "/usr/lib/openssh/sftp-server"
    if args.log:
        sftp += f" -e -l {args.log_level} 2>>{args.log}"
    config = os.path.join(work, "sshd_config")
    write(config, "\n".join([
        f"HostKey {host_key}",
        f"AuthorizedKeysFile {os.path.join(work, 'authorized_keys')}",
        "StrictModes no",
        "UsePAM yes",
        "PasswordAuthentication " + ("no" if args.kbd_only or args.password is None else "yes"),
        "KbdInteractiveAuthentication " + ("yes" if args.password is not None else "no"),
        "PubkeyAuthentication " + ("yes" if args.authorized_key else "no"),
        "PermitRootLogin yes",
        "PidFile none",
        "UseDNS no",
        "PrintMotd no",
        "MaxAuthTries 20",
        f"LogLevel {'DEBUG1' if args.log_level.startswith('DEBUG') else 'INFO'}",
        f"Subsystem sftp {sftp}",
    ]) + "\n", 0o644)
    env.update(LD_PRELOAD=f"{LIBDIR}/libnss_wrapper.so:{LIBDIR}/libpam_wrapper.so",
               PAM_WRAPPER="1",
               PAM_WRAPPER_SERVICE_DIR=pam)
    return config, env


class Connections:
    """The connections served, each a socket and its server process (`command`, with the
    connection as its standard input and output)."""

    def __init__(self, command, env, log, nodelay=False):
        self.command, self.env, self.log, self.nodelay = command, env, log, nodelay
        self.live = []  # (socket, Popen)

    def serve(self, conn):
        if self.nodelay:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        stderr = self.log or subprocess.DEVNULL
        p = subprocess.Popen(self.command, stdin=conn, stdout=conn, stderr=stderr, env=self.env, close_fds=True)
        self.live.append((conn, p))

    def reap(self):
        still = []
        for conn, p in self.live:
            if p.poll() is None:
                still.append((conn, p))
            else:
                conn.close()
        self.live = still

    def drop(self):
        for conn, _ in self.live:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def stop(self):
        self.drop()
        for conn, p in self.live:
            p.terminate()
        for conn, p in self.live:
            try:
                p.wait(timeout=3)
            except subprocess.TimeoutExpired:
                p.kill()
            conn.close()
        self.live = []


def serve_connections(command, env, log, stop_on_eof, nodelay=False):
    """Listens on 127.0.0.1, prints "PORT <n>", and serves every connection with a process of
    its own (`command`) until SIGTERM or SIGINT; SIGUSR1 drops the open connections. With
    `nodelay`, each connection's small packets go at once (TCP_NODELAY), as servers set it
    on the connections they accept themselves."""
    log = open(log, "ab", buffering=0) if log else None
    conns = Connections(command, env, log, nodelay)
    flags = {"stop": False}
    signal.signal(signal.SIGTERM, lambda *_: flags.update(stop=True))
    signal.signal(signal.SIGINT, lambda *_: flags.update(stop=True))
    signal.signal(signal.SIGUSR1, lambda *_: conns.drop())
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    listener.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    if stop_on_eof:
        stop_on_stdin_eof()
    while not flags["stop"]:
        for _ in sel.select(timeout=0.1):
            try:
                conn, _ = listener.accept()
            except (BlockingIOError, InterruptedError):
                continue
            conn.setblocking(True)
            conns.serve(conn)
        conns.reap()
    conns.stop()


def main():
    args = parse_args()
    if os.getuid() == 0:
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    work = tempfile.mkdtemp(prefix="skpush-sshd-")
    try:
        config, env = set_up(args, work)
        serve_connections([SSHD, "-i", "-e", "-f", config], env, args.log, args.stop_on_stdin_eof)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
