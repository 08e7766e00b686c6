"""SFTP server for the tests, on loopback: asyncssh does SSH and log-on, and each session's
sftp subsystem is OpenSSH's own sftp-server, started in --root.

Prints "PORT <n>" once it listens. One user, with --password and/or --authorized-key
(a public key file). --log FILE appends sftp-server's own log (one line per request).
--no-posix-rename hides the server's extensions (posix-rename@openssh.com among them), as
a server of plain version 3 answers.
The host key is a fresh Ed25519 key: libssh2 1.10 can verify ssh-ed25519, ECDSA and
ssh-rsa (SHA-1) host signatures, not rsa-sha2-*.
--stop-on-stdin-eof ends the server when its standard input ends.
"""
import argparse
import asyncio
import logging
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servercommon import stop_on_stdin_eof  # noqa: E402
import warnings

warnings.filterwarnings("ignore", module="asyncssh")  # deprecated ciphers it still offers
import asyncssh  # noqa: E402

SFTP_SERVER = "/usr/lib/openssh/sftp-server"
children = set()  # running sftp-server processes, ended with the server


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password")
    p.add_argument("--authorized-key", help="public key file (OpenSSH format)")
    p.add_argument("--log")
    p.add_argument("--no-posix-rename", action="store_true",
                   help="announce no extensions, as a server of plain version 3")
    p.add_argument("--log-level", default="DEBUG1",
                   help="sftp-server's log level for --log (DEBUG3 names every request)")
    p.add_argument("--stop-on-stdin-eof", action="store_true",
                   help="stop when standard input ends (the parent has gone)")
    args = p.parse_args()
    args.root = os.path.abspath(args.root)
    if args.password is None and args.authorized_key is None:
        p.error("give --password, --authorized-key or both")
    return args


def make_server_class(args, log):
    key = asyncssh.read_public_key(args.authorized_key) if args.authorized_key else None

    class Server(asyncssh.SSHServer):
        def session_requested(self):
            return SftpSession(args, log)

        def begin_auth(self, username):
            return True

        def password_auth_supported(self):
            return args.password is not None

        def validate_password(self, username, password):
            return username == args.user and password == args.password

        def public_key_auth_supported(self):
            return key is not None

        def validate_public_key(self, username, offered):
            return username == args.user and offered.public_data == key.public_data

    return Server


class SftpSession(asyncssh.SSHServerSession):
    """A session channel that accepts only the sftp subsystem and pipes it through a fresh
    sftp-server process, whose exit status becomes the channel's."""

    def __init__(self, args, log):
        self.args, self.log = args, log
        self.input = asyncio.Queue()  # client data for the child; None at end of input
        self.chan = None
        self.open = True

    def connection_made(self, chan):
        self.chan = chan

    def subsystem_requested(self, subsystem):
        return subsystem == "sftp"

    def session_started(self):
        asyncio.ensure_future(self.run())

    def data_received(self, data, datatype):
        self.input.put_nowait(data)

    def eof_received(self):
        self.input.put_nowait(None)

    def connection_lost(self, exc):
        self.open = False
        self.input.put_nowait(None)

    async def feed(self, stdin):
        try:
            while (data := await self.input.get()) is not None:
                stdin.write(data)
                await stdin.drain()
            stdin.close()
        except (BrokenPipeError, ConnectionResetError):
            pass

    async def run(self):
        cmd = [SFTP_SERVER, "-d", self.args.root]
        if self.log:
            cmd += ["-e", "-l", self.args.log_level]
        child = await asyncio.create_subprocess_exec(
            *cmd, cwd=self.args.root, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=self.log or subprocess.DEVNULL)
        children.add(child)
        feeder = asyncio.ensure_future(self.feed(child.stdin))
        if self.args.no_posix_rename:
            # The first packet is the version: it goes on without its extensions.
            try:
                head = await child.stdout.readexactly(4)
                body = await child.stdout.readexactly(int.from_bytes(head, "big"))
                if self.open:
                    self.chan.write(len(body[:5]).to_bytes(4, "big") + body[:5])
            except asyncio.IncompleteReadError:
                pass
        while data := await child.stdout.read(1 << 16):
            if self.open:
                self.chan.write(data)
        status = await child.wait()
        children.discard(child)
        feeder.cancel()
        if self.open:
            self.chan.exit(status)


async def serve(args):
    log = open(args.log, "ab", buffering=0) if args.log else None
    server = await asyncssh.create_server(
        make_server_class(args, log), "127.0.0.1", 0,
        server_host_keys=[asyncssh.generate_private_key("ssh-ed25519")],
        encoding=None)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    if args.stop_on_stdin_eof:
        stop_on_stdin_eof()
    await stop.wait()
    server.close()
    for child in list(children):
        child.terminate()
        await child.wait()


def main():
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    asyncio.run(serve(parse_args()))


if __name__ == "__main__":
    main()
