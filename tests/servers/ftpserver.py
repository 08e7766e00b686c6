"""FTP/FTPS server for the tests, on loopback, with faults that can be switched on.

Prints "PORT <n>" once it listens. One user, whose home (--root) is the server's "/"; each
--account USER PASSWORD ROOT adds another with a home of its own.
--tls explicit offers AUTH TLS; --tls implicit speaks TLS from the first byte on the
control connection, and on data connections unless the client asks for PROT C.
Fault switches name files by basename and may be repeated:
  --refuse NAME     STOR of NAME gets 550, nothing is stored
  --drop-on NAME    STOR of NAME closes the control connection without a reply
  --stall-on NAME   STOR of NAME is never answered
  --no-rename-overwrite   RNTO onto an existing name gets 550
  --refuse-rename NAME    RNTO to NAME gets 553, the file keeps its old name
--anonymous ROOT lets "anonymous" log on with any password, read-only, with ROOT as "/".
--log FILE appends every command line received (password masked).
--stop-on-stdin-eof ends the server when its standard input ends.
"""
import logging
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servercommon import accounts, ftp_server_arguments, server_certificate, stop_on_stdin_eof  # noqa: E402

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer


def parse_args():
    p = ftp_server_arguments()
    p.add_argument("--passive-ports", help="FIRST-LAST")
    p.add_argument("--refuse", action="append", default=[])
    p.add_argument("--drop-on", action="append", default=[])
    p.add_argument("--stall-on", action="append", default=[])
    p.add_argument("--no-rename-overwrite", action="store_true")
    p.add_argument("--refuse-rename", action="append", default=[])
    p.add_argument("--anonymous", metavar="ROOT")
    return p.parse_args()


def tls_context(certdir):
    """A TLS context with the server's certificate (see server_certificate)."""
    from OpenSSL import SSL, crypto

    cert, key = server_certificate(certdir)
    ctx = SSL.Context(SSL.TLS_SERVER_METHOD)
    ctx.set_options(SSL.OP_NO_SSLv2 | SSL.OP_NO_SSLv3 | SSL.OP_NO_COMPRESSION)
    ctx.use_certificate(crypto.load_certificate(crypto.FILETYPE_PEM, cert))
    ctx.use_privatekey(crypto.load_privatekey(crypto.FILETYPE_PEM, key))
    return ctx


class Faults:
    """Command log and the fault switches; mixed in before the pyftpdlib handler."""
    refuse = drop_on = stall_on = refuse_rename = frozenset()
    no_rename_overwrite = False
    log_file = None

    def pre_process_command(self, line, cmd, arg):
        if self.log_file:
            self.log_file.write(("PASS ******" if cmd == "PASS" else line) + "\n")
        super().pre_process_command(line, cmd, arg)

    def ftp_STOR(self, file, mode="w"):
        name = os.path.basename(file)
        if name in self.drop_on:
            self._error = True  # no TLS close_notify either: the line just goes dead
            self.close()
        elif name in self.stall_on:
            if self._idler is not None:
                self._idler.cancel()
        elif name in self.refuse:
            self.respond("550 Not enough privileges.")
        else:
            return super().ftp_STOR(file, mode)

    def ftp_RNTO(self, path):
        if os.path.basename(path) in self.refuse_rename:
            self._rnfr = None
            self.respond("553 Rename refused.")
            return None
        if self.no_rename_overwrite and self._rnfr and self.fs.lexists(path):
            self._rnfr = None
            self.respond("550 File exists.")
            return None
        return super().ftp_RNTO(path)


class DataTLS(TLS_DTPHandler):
    """libcurl starts the TLS handshake on a passive data connection as soon as it connects,
    before the transfer command; pyftpdlib would take that early read for a hang-up."""

    def readable(self):
        return self._ssl_accepting or super().readable()


class ImplicitTLS:
    """TLS from connect time: the banner goes out once the handshake is done, and data
    connections are protected unless the client asks otherwise."""

    def __init__(self, conn, server, ioloop=None):
        super().__init__(conn, server, ioloop)
        if self.connected:
            self._pbsz = self._prot = True
            self.secure_connection(self.ssl_context)

    def handle(self):
        pass

    def handle_ssl_established(self):
        super().handle()

    def flush_account(self):
        super().flush_account()
        self._pbsz = self._prot = True


def main():
    args = parse_args()
    # pyftpdlib logs every command at INFO unless a logger is already set up.
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)

    bases = {"none": (FTPHandler,), "explicit": (TLS_FTPHandler,),
             "implicit": (ImplicitTLS, TLS_FTPHandler)}[args.tls]
    handler = type("Handler", (Faults,) + bases, {})
    authorizer = DummyAuthorizer()
    for user, password, home in accounts(args):
        authorizer.add_user(user, password, home, perm="elradfmwMT")
    if args.anonymous:
        authorizer.add_anonymous(os.path.abspath(args.anonymous), perm="elr")
    handler.authorizer = authorizer
    handler.auth_failed_timeout = 0  # pyftpdlib waits 3 s before answering a wrong password
    if args.tls != "none":
        handler.ssl_context = tls_context(args.certdir)
        handler.dtp_handler = DataTLS
    if args.passive_ports:
        first, last = (int(n) for n in args.passive_ports.split("-"))
        handler.passive_ports = list(range(first, last + 1))
    handler.refuse = frozenset(args.refuse)
    handler.drop_on = frozenset(args.drop_on)
    handler.stall_on = frozenset(args.stall_on)
    handler.no_rename_overwrite = args.no_rename_overwrite
    handler.refuse_rename = frozenset(args.refuse_rename)
    if args.log:
        handler.log_file = open(args.log, "a", buffering=1)

    server = FTPServer(("127.0.0.1", 0), handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("PORT %d" % server.address[1], flush=True)
    if args.stop_on_stdin_eof:
        stop_on_stdin_eof()
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
