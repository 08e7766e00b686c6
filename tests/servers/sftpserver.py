"""SFTP server for the tests, on loopback: asyncssh does SSH and log-on, and each session's
sftp subsystem is OpenSSH's own sftp-server, started in --root.

Prints "PORT <n>" once it listens. One user, with --password and/or --authorized-key
(a public key file). --log FILE appends sftp-server's own log (one line per request).
--no-posix-rename hides the server's extensions (posix-rename@openssh.com among them), as
a server of plain version 3 answers.
--max-packet N states smaller limits (limits@openssh.com) than sftp-server's own: packets of
N bytes, reads and writes of N - 1024; --open-files N gives sftp-server that many open files,
which it states as its limit of open handles (N - 5) and enforces (an open beyond fails).
--drop-on NAME drops the connection when a client first opens a file of that name (the
first time in the server's life only), as a server that goes away does.
The host key is a fresh Ed25519 key: libssh2 1.10 can verify ssh-ed25519, ECDSA and
ssh-rsa (SHA-1) host signatures, not rsa-sha2-*.
--stop-on-stdin-eof ends the server when its standard input ends.
"""
import argparse
import asyncio
import logging
import os
import resource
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
    p.add_argument("--max-packet", type=int)
    p.add_argument("--open-files", type=int)
    p.add_argument("--drop-on")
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


FXP_OPEN, FXP_EXTENDED, FXP_EXTENDED_REPLY = 3, 200, 201
dropped = set()  # the names whose drop has happened


def take_packets(buffer):
    """The whole SFTP packets at the front of a bytearray (length field included), taken off it."""
    packets = []
    while len(buffer) >= 4 and len(buffer) >= 4 + int.from_bytes(buffer[:4], "big"):
        n = 4 + int.from_bytes(buffer[:4], "big")
        packets.append(bytes(buffer[:n]))
        del buffer[:n]
    return packets


def first_string(packet):
    """The first string of a request (after type and id), e.g. an OPEN's path."""
    n = int.from_bytes(packet[9:13], "big")
    return packet[13:13 + n]


class SftpSession(asyncssh.SSHServerSession):
    """A session channel that accepts only the sftp subsystem and pipes it through a fresh
    sftp-server process, whose exit status becomes the channel's."""

    def __init__(self, args, log):
        self.args, self.log = args, log
        self.input = asyncio.Queue()  # client data for the child; None at end of input
        self.chan = None
        self.open = True
        self.from_client = bytearray()
        self.limits_ids = set()  # the ids of the client's limits@openssh.com requests

    def connection_made(self, chan):
        self.chan = chan

    def subsystem_requested(self, subsystem):
        return subsystem == "sftp"

    def session_started(self):
        asyncio.ensure_future(self.run())

    def data_received(self, data, datatype):
        if not (self.args.drop_on or self.args.max_packet):
            self.input.put_nowait(data)
            return
        self.from_client += data
        for packet in take_packets(self.from_client):
            kind = packet[4]
            name = first_string(packet)
            if kind == FXP_OPEN and self.args.drop_on and self.args.drop_on not in dropped and \
                    os.path.basename(name.decode(errors="replace")) == self.args.drop_on:
                dropped.add(self.args.drop_on)
                self.open = False
                self.chan.get_extra_info("connection").abort()
                return
            if kind == FXP_EXTENDED and name == b"limits@openssh.com":
                self.limits_ids.add(packet[5:9])
            self.input.put_nowait(packet)

    def answer(self, packet):
        """A packet of sftp-server's, with the limits made smaller where asked."""
        if self.args.max_packet and packet[4] == FXP_EXTENDED_REPLY and packet[5:9] in self.limits_ids:
            n = self.args.max_packet
            handles = packet[33:41]
            return packet[:9] + b"".join(v.to_bytes(8, "big") for v in (n, n - 1024, n - 1024)) + handles
        return packet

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
        files = self.args.open_files
        child = await asyncio.create_subprocess_exec(
            *cmd, cwd=self.args.root, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=self.log or subprocess.DEVNULL,
            preexec_fn=(lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))) if files else None)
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
        to_client = bytearray()
        while data := await child.stdout.read(1 << 16):
            if self.args.max_packet:
                to_client += data
                data = b"".join(self.answer(p) for p in take_packets(to_client))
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
