"""HTTP/HTTPS server for the tests, on loopback, that records every request.

Prints "PORT <n>" once it listens. Every request is answered 200 with a short text body,
except:
  --fail PATH        requests for PATH get 500 (repeatable)
  --big PATH SIZE    requests for PATH get a body of SIZE bytes
  --redirect PATH TO requests for PATH get 302 to TO
  --stall PATH       requests for PATH are never answered
  --page PATH FILE   requests for PATH get the bytes of FILE as text/html (a page in a given
                     layout, such as the web clock's)
--date VALUE gives every reply this Date header instead of the server's clock; "none" sends
           no Date header.
--tls serves HTTPS with a fresh self-signed certificate.
--log FILE appends one line per request: its target (path and query), then each header
           as "Name: value", separated by tabs.
--stop-on-stdin-eof ends the server when its standard input ends.
"""
import argparse
import os
import ssl
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servercommon import stop_on_stdin_eof, write_self_signed  # noqa: E402


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--tls", action="store_true")
    p.add_argument("--fail", action="append", default=[])
    p.add_argument("--big", nargs=2, action="append", default=[], metavar=("PATH", "SIZE"))
    p.add_argument("--stall", action="append", default=[])
    p.add_argument("--redirect", nargs=2, action="append", default=[], metavar=("PATH", "TO"))
    p.add_argument("--page", nargs=2, action="append", default=[], metavar=("PATH", "FILE"))
    p.add_argument("--date")
    p.add_argument("--log")
    p.add_argument("--stop-on-stdin-eof", action="store_true")
    return p.parse_args()


def main():
    args = parse_args()
    lock = threading.Lock()
    big = {path: int(size) for path, size in args.big}
    redirect = dict(args.redirect)
    pages = dict(args.page)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def send_response(self, code, message=None):
            if args.date is None:
                return super().send_response(code, message)
            self.send_response_only(code, message)
            self.send_header("Server", self.version_string())
            if args.date != "none":
                self.send_header("Date", args.date)

        def do_GET(self):
            parts = urlsplit(self.path)
            if args.log:
                fields = [self.path] + ["%s: %s" % kv for kv in self.headers.items()]
                with lock, open(args.log, "a") as f:
                    f.write("\t".join(fields) + "\n")
            if parts.path in args.stall:
                time.sleep(3600)
            elif parts.path in args.fail:
                self.reply(500, b"failed on purpose\n", "Internal Server Error")
            elif parts.path in redirect:
                self.send_response(302)
                self.send_header("Location", redirect[parts.path])
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif parts.path in big:
                self.reply(200, b"x" * big[parts.path])
            elif parts.path in pages:
                with open(pages[parts.path], "rb") as f:
                    self.reply(200, f.read(), content_type="text/html")
            else:
                self.reply(200, b"success\n")

        def reply(self, code, body, reason=None, content_type="text/plain"):
            self.send_response(code, reason)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = ThreadingHTTPServer((args.host, 0), Handler)
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        with tempfile.TemporaryDirectory(prefix="skpush-http-") as certdir:
            ctx.load_cert_chain(*write_self_signed(certdir, args.host))
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    if args.stop_on_stdin_eof:
        stop_on_stdin_eof()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
