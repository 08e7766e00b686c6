"""HTTP/HTTPS server for the tests, on loopback, that records every request.

Prints "PORT <n>" once it listens. Every request is answered 200 with a short text body,
except:
  --fail PATH        requests for PATH get 500 (repeatable)
  --big PATH SIZE    requests for PATH get a body of SIZE bytes
  --redirect PATH TO requests for PATH get 302 to TO
  --stall PATH       requests for PATH are never answered
  --status PATH CODE requests for PATH get CODE with a short text body
  --cut PATH         requests for PATH get 200 announcing a body of 1000 bytes, of which only
                     the first 500 come before the connection closes
  --endless PATH     requests for PATH get 200 and a body without a length that never ends
  --drip PATH        requests for PATH get 200 and a body without a length that never ends,
                     one byte every 0.2 seconds
A reply of 204 or 304 (--status) has no body.
  --root DIR         requests for a file under DIR get its bytes; other paths get 404
  --auth USER PASSWORD  every request without these Basic credentials gets 401
--date VALUE gives every reply this Date header instead of the server's clock; "none" sends
           no Date header.
--tls serves HTTPS with a fresh self-signed certificate.
--log FILE appends one line per request: its target (path and query), then each header
           as "Name: value", separated by tabs.
--stop-on-stdin-eof ends the server when its standard input ends.
"""
import argparse
import base64
import os
import ssl
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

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
    # A redirect that comes after SECONDS.
    p.add_argument("--slow-redirect", nargs=3, action="append", default=[], metavar=("PATH", "TO", "SECONDS"))
    p.add_argument("--status", nargs=2, action="append", default=[], metavar=("PATH", "CODE"))
    # A reply of that status with a body of SIZE bytes (an error page larger than a reply).
    p.add_argument("--status-big", nargs=3, action="append", default=[], metavar=("PATH", "CODE", "SIZE"))
    p.add_argument("--cut", action="append", default=[])
    p.add_argument("--endless", action="append", default=[])
    p.add_argument("--drip", action="append", default=[])
    p.add_argument("--root")
    p.add_argument("--auth", nargs=2, metavar=("USER", "PASSWORD"))
    p.add_argument("--date")
    p.add_argument("--log")
    p.add_argument("--stop-on-stdin-eof", action="store_true")
    return p.parse_args()


def main():
    args = parse_args()
    lock = threading.Lock()
    big = {path: int(size) for path, size in args.big}
    redirect = dict(args.redirect)
    slow_redirect = {path: (to, float(seconds)) for path, to, seconds in args.slow_redirect}
    status = {path: int(code) for path, code in args.status}
    status_big = {path: (int(code), int(size)) for path, code, size in args.status_big}
    root = os.path.realpath(args.root) if args.root else None
    credentials = None
    if args.auth:
        credentials = "Basic " + base64.b64encode(("%s:%s" % tuple(args.auth)).encode()).decode()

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
            if credentials and self.headers.get("Authorization") != credentials:
                self.send_response(401)
                self.send_header("WWW-Authenticate", 'Basic realm="skpush test"')
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif parts.path in args.stall:
                time.sleep(3600)
            elif parts.path in status:
                self.reply(status[parts.path], b"status on purpose\n")
            elif parts.path in status_big:
                code, size = status_big[parts.path]
                self.reply(code, b"s" * size)
            elif parts.path in args.endless or parts.path in args.drip:
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                drip = parts.path in args.drip
                chunk = b"d" if drip else b"e" * 65536
                try:
                    while True:
                        self.wfile.write(chunk)
                        self.wfile.flush()
                        if drip:
                            time.sleep(0.2)
                except OSError:
                    pass  # the client went
            elif parts.path in args.cut:
                self.send_response(200)
                self.send_header("Content-Length", "1000")
                self.end_headers()
                self.wfile.write(b"c" * 500)
                self.wfile.flush()
                self.close_connection = True
            elif parts.path in args.fail:
                self.reply(500, b"failed on purpose\n", "Internal Server Error")
            elif parts.path in redirect or parts.path in slow_redirect:
                to, delay = slow_redirect.get(parts.path, (redirect.get(parts.path), 0))
                time.sleep(delay)
                self.send_response(302)
                self.send_header("Location", to)
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif parts.path in big:
                self.reply(200, b"x" * big[parts.path])
            elif root:
                path = os.path.realpath(os.path.join(root, unquote(parts.path).lstrip("/")))
                if path.startswith(root + os.sep) and os.path.isfile(path):
                    with open(path, "rb") as f:
                        self.reply(200, f.read())
                else:
                    self.reply(404, b"not found\n", "Not Found")
            else:
                self.reply(200, b"success\n")

        def reply(self, code, body, reason=None):
            self.send_response(code, reason)
            if code in (204, 304):
                self.end_headers()
                return
            self.send_header("Content-Type", "text/plain")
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
