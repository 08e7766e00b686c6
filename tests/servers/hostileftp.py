"""A scripted FTP server that misbehaves, for the tests of what a run does when a server
does not play along. Loopback only; prints "PORT <n>" once it listens.

It speaks just enough FTP for a log-on and uploads (USER, PASS, PWD, CWD, TYPE, EPSV, PASV,
STOR, RNFR, RNTO, DELE, MKD, SIZE, NOOP, QUIT); every CWD succeeds and uploaded data is
read and thrown away. The faults:
  --stall-after-150 NAME   STOR of NAME gets "150", its data is read, and then the server
                           answers nothing more on that connection (QUIT included)
  --close-after-pass       the connection closes right after PASS, with no reply
  --endless-reply CMD      CMD gets a multi-line reply whose end never comes
  --huge-reply CMD         CMD gets one reply line of --huge-size bytes (default 8 MiB)
  --silent-quit            QUIT gets no reply, and the connection stays open
  --max-line N             a command line longer than N bytes is taken as several commands
                           of N bytes each (as some servers do), each answered
  --reply-421 WHEN         a reply of two "421" lines, and the connection closes: WHEN is
                           "connect" (in place of the welcome) or a command such as USER (as
                           a server that demands TLS answers a log-on in clear)
--log FILE appends every command line received (the password masked), escaped as Python
string literals so that control characters show.
--stop-on-stdin-eof ends the server when its standard input ends.
"""
import argparse
import os
import signal
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servercommon import stop_on_stdin_eof  # noqa: E402


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--stall-after-150", action="append", default=[])
    p.add_argument("--close-after-pass", action="store_true")
    p.add_argument("--endless-reply", action="append", default=[])
    p.add_argument("--huge-reply", action="append", default=[])
    p.add_argument("--huge-size", type=int, default=8 << 20)
    p.add_argument("--silent-quit", action="store_true")
    p.add_argument("--max-line", type=int, default=0)
    p.add_argument("--reply-421", action="append", default=[])
    p.add_argument("--log")
    p.add_argument("--stop-on-stdin-eof", action="store_true")
    return p.parse_args()


class Session(threading.Thread):
    def __init__(self, conn, args, log):
        super().__init__(daemon=True)
        self.conn, self.args, self.log = conn, args, log
        self.data_listener = None
        self.stalled = False

    def send(self, text):
        self.conn.sendall(text.encode("utf-8", "surrogateescape") + b"\r\n")

    def record(self, line):
        if self.log:
            shown = "PASS ******" if line[:5].upper() == "PASS " else line
            self.log.write(repr(shown) + "\n")

    def commands(self):
        """The command lines, split where a line ends, and at --max-line."""
        pending = b""
        while True:
            chunk = self.conn.recv(65536)
            if not chunk:
                return
            pending += chunk
            while True:
                nl = pending.find(b"\n")
                limit = self.args.max_line
                if limit and (nl < 0 or nl > limit) and len(pending) >= limit:
                    line, pending = pending[:limit], pending[limit:]
                elif nl >= 0:
                    line, pending = pending[:nl], pending[nl + 1:]
                else:
                    break
                yield line.rstrip(b"\r").decode("utf-8", "surrogateescape")

    def open_data(self, extended):
        if self.data_listener:
            self.data_listener.close()
        self.data_listener = socket.socket()
        self.data_listener.bind(("127.0.0.1", 0))
        self.data_listener.listen(1)
        port = self.data_listener.getsockname()[1]
        if extended:
            self.send("229 Entering extended passive mode (|||%d|)" % port)
        else:
            self.send("227 Entering passive mode (127,0,0,1,%d,%d)" % (port >> 8, port & 255))

    def receive_data(self):
        if not self.data_listener:
            return False
        data, _ = self.data_listener.accept()
        while data.recv(65536):
            pass
        data.close()
        self.data_listener.close()
        self.data_listener = None
        return True

    def goodbye_421(self):
        self.send("421-Sorry, cleartext sessions are not accepted on this server.")
        self.send("421 Please reconnect using TLS security mechanisms.")
        raise ConnectionAbortedError

    def reply(self, cmd, arg):
        if cmd in self.args.reply_421:
            self.goodbye_421()
        if cmd in self.args.endless_reply:
            n = 0
            while True:
                self.send("250-line %d of a reply that does not end" % n)
                n += 1
        if cmd in self.args.huge_reply:
            self.send("250 " + "x" * self.args.huge_size)
            return
        if cmd == "USER":
            self.send("331 Password please.")
        elif cmd == "PASS":
            if self.args.close_after_pass:
                raise ConnectionAbortedError
            self.send("230 Logged on.")
        elif cmd == "PWD":
            self.send('257 "/" is the current directory.')
        elif cmd in ("CWD", "TYPE", "NOOP", "DELE", "RNTO"):
            self.send("250 OK." if cmd != "TYPE" else "200 OK.")
        elif cmd == "RNFR":
            self.send("350 Ready for RNTO.")
        elif cmd == "MKD":
            self.send('257 "%s" created.' % arg)
        elif cmd == "EPSV":
            self.open_data(True)
        elif cmd == "PASV":
            self.open_data(False)
        elif cmd == "STOR":
            self.send("150 Ok to send data.")
            received = self.receive_data()
            if os.path.basename(arg) in self.args.stall_after_150:
                self.stalled = True
            elif received:
                self.send("226 Transfer complete.")
            else:
                self.send("425 Use PASV first.")
        elif cmd == "QUIT":
            if self.args.silent_quit:
                self.stalled = True
                return
            self.send("221 Goodbye.")
            raise ConnectionAbortedError
        else:
            self.send("502 Command not implemented.")

    def run(self):
        try:
            if "connect" in self.args.reply_421:
                self.goodbye_421()
            self.send("220 Hostile test server ready.")
            for line in self.commands():
                self.record(line)
                if self.stalled:
                    continue
                cmd, _, arg = line.partition(" ")
                self.reply(cmd.upper(), arg)
        except (ConnectionAbortedError, OSError):
            pass
        finally:
            self.conn.close()


def main():
    args = parse_args()
    log = open(args.log, "a", buffering=1) if args.log else None
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print("PORT %d" % server.getsockname()[1], flush=True)
    if args.stop_on_stdin_eof:
        stop_on_stdin_eof()
    while True:
        conn, _ = server.accept()
        Session(conn, args, log).start()


if __name__ == "__main__":
    main()
