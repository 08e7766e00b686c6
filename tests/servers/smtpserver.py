"""SMTP server for the tests, on loopback (aiosmtpd), recording every message it accepts.

Prints "PORT <n>" once it listens.
--tls none|starttls|implicit   no TLS; STARTTLS offered; TLS from the first byte
--user U --password P          AUTH PLAIN and LOGIN with this account, and required
--auth-optional                accept mail without a log-in too
--auth-without-tls             offer AUTH on a connection without TLS too
--refuse-rcpt ADDR             RCPT TO of ADDR gets 550 (may be repeated)
--certdir DIR                  the server's cert.pem and key.pem here, made when missing
--ca DIR                       the certificate signed by the CA kept there (ca.pem, ca.key)
--out DIR                      where the records go (below)
--port N                       listen on N (default: a free port)
--stop-on-stdin-eof            end the server when its standard input ends

Each accepted message N (1, 2, ...) leaves in --out:
  N.eml      the message as received
  N.meta     lines: "from ADDR", "rcpt ADDR" (each), "tls yes|no", "auth USER|none",
             "subject TEXT" (decoded), "header NAME: VALUE" (each, decoded and unfolded),
             "part K TYPE FILENAME|-" for each leaf part of the body
  N.part-K   the decoded content of leaf part K (text parts in UTF-8)
A message is written to N.eml last, so a test that sees N.meta sees the whole record.
"""
import argparse
import asyncio
import email
import email.policy
import os
import ssl
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servercommon import server_certificate, stop_on_stdin_eof  # noqa: E402

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword  # noqa: E402


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--tls", choices=("none", "starttls", "implicit"), default="none")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--auth-optional", action="store_true")
    p.add_argument("--auth-without-tls", action="store_true")
    p.add_argument("--refuse-rcpt", action="append", default=[])
    p.add_argument("--certdir")
    p.add_argument("--ca")
    p.add_argument("--out", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--delay-data", type=float, default=0,
                   help="seconds the server takes before it answers a message's data")
    p.add_argument("--stop-on-stdin-eof", action="store_true")
    return p.parse_args()


def server_context(certdir, ca_dir):
    """A server TLS context with the server's certificate (see server_certificate)."""
    cert, key = server_certificate(certdir, ca_dir)
    with tempfile.TemporaryDirectory(prefix="skpush-smtp-cert-") as folder:
        for name, data in (("cert.pem", cert), ("key.pem", key)):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem"))
    return ctx


def unfolded(value):
    """A header value on one line: its folding line breaks removed."""
    return str(value).replace("\r\n", "").replace("\n", "").replace("\r", "")


class Recorder:
    def __init__(self, args):
        self.args = args
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.args.refuse_rcpt:
            return "550 5.1.1 <%s>: Recipient address rejected: no such user" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.args.delay_data:
            await asyncio.sleep(self.args.delay_data)
        self.count += 1
        base = os.path.join(self.args.out, str(self.count))
        raw = envelope.original_content or envelope.content
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        meta = ["from " + envelope.mail_from]
        meta += ["rcpt " + r for r in envelope.rcpt_tos]
        tls = server.transport.get_extra_info("ssl_object") is not None
        meta.append("tls " + ("yes" if tls else "no"))
        login = session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else "none"
        meta.append("auth " + login)
        meta.append("subject " + unfolded(msg.get("Subject", "")))
        for name, value in msg.items():
            meta.append("header %s: %s" % (name, unfolded(value)))
        leaves = [p for p in msg.walk() if not p.is_multipart()]
        for k, part in enumerate(leaves):
            meta.append("part %d %s %s" % (k, part.get_content_type(), part.get_filename() or "-"))
            payload = part.get_payload(decode=True) or b""
            if part.get_content_maintype() == "text":
                payload = payload.decode(part.get_content_charset() or "us-ascii").encode("utf-8")
            with open("%s.part-%d" % (base, k), "wb") as f:
                f.write(payload)
        with open(base + ".meta", "w", encoding="utf-8") as f:
            f.write("\n".join(meta) + "\n")
        with open(base + ".eml", "wb") as f:
            f.write(raw)
        return "250 Message accepted for delivery"


def main():
    args = parse_args()
    if args.stop_on_stdin_eof:
        stop_on_stdin_eof()
    os.makedirs(args.out, exist_ok=True)
    ctx = server_context(args.certdir, args.ca) if args.tls != "none" else None

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and args.user is not None
              and auth_data.login == args.user.encode() and auth_data.password == args.password.encode())
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    recorder = Recorder(args)

    def factory():
        return SMTP(recorder, hostname="mail.test", tls_context=ctx if args.tls == "starttls" else None,
                    authenticator=authenticator if args.user else None,
                    auth_required=bool(args.user) and not args.auth_optional,
                    auth_require_tls=not args.auth_without_tls and args.tls != "implicit")

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        factory, "127.0.0.1", args.port, ssl=ctx if args.tls == "implicit" else None))
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
