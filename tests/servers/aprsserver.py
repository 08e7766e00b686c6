"""APRS-IS line server for the tests, on loopback, that records every line it receives.

Prints "PORT <n>" once it listens. Each connection gets the greeting an APRS-IS server sends
("# aprsc ..."), and a "# logresp" line after the log-in line, as real servers do.
--host ADDR         the loopback address to listen on (127.0.0.1; 127.0.0.2 works too)
--port N            the port (0: a free one)
--close-after-login closes each connection right after its log-in line (a fault)
--log FILE appends one line per line received: the connection's number, a tab, and the
           line exactly as it came with CR and LF written as \r and \n.
--stop-on-stdin-eof ends the server when its standard input ends.
"""
import argparse
import itertools
import os
import socketserver
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servercommon import stop_on_stdin_eof  # noqa: E402

GREETING = b"# aprsc 2.1.14-g5e22b37 skpush-test\r\n"


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--close-after-login", action="store_true")
    p.add_argument("--log")
    p.add_argument("--stop-on-stdin-eof", action="store_true")
    return p.parse_args()


def main():
    args = parse_args()
    lock = threading.Lock()
    numbers = itertools.count(1)

    def record(conn, line):
        if args.log:
            with lock, open(args.log, "a") as f:
                text = line.decode("latin-1").replace("\r", "\\r").replace("\n", "\\n")
                f.write("%d\t%s\n" % (conn, text))

    class Handler(socketserver.StreamRequestHandler):
        def say(self, data):
            # A client that has gone already does not stop the recording of what it sent.
            try:
                self.wfile.write(data)
            except OSError:
                pass

        def handle(self):
            with lock:
                conn = next(numbers)
            self.say(GREETING)
            while True:
                try:
                    line = self.rfile.readline(4096)
                except OSError:
                    return
                if not line:
                    return
                record(conn, line)
                if line.startswith(b"user "):
                    call = line.split()[1] if len(line.split()) > 1 else b"?"
                    self.say(b"# logresp " + call + b" unverified, server T2SKPUSH\r\n")
                    if args.close_after_login:
                        return

    socketserver.ThreadingTCPServer.allow_reuse_address = True
    socketserver.ThreadingTCPServer.daemon_threads = True
    server = socketserver.ThreadingTCPServer((args.host, args.port), Handler)
    if args.stop_on_stdin_eof:
        stop_on_stdin_eof()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
