"""tinyproxy (Debian's) for the tests: an HTTP proxy on a free loopback port, with its own
configuration, as a child of this script, which prints "PORT <n>" once the proxy takes
connections and stops it when it ends. The proxy adds a "Via: ... skpush-test-proxy" header
to what it forwards, so a server can tell the requests that came through it.
--stop-on-stdin-eof ends the proxy when standard input ends.
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servercommon import stop_on_stdin_eof  # noqa: E402

TINYPROXY = "/usr/bin/tinyproxy"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until_listening(port, child, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if child.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--stop-on-stdin-eof", action="store_true")
    args = p.parse_args()
    workdir = tempfile.mkdtemp(prefix="skpush-proxy-")
    for _ in range(5):
        port = free_port()
        conf = os.path.join(workdir, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                    "LogLevel Warning\nViaProxyName \"skpush-test-proxy\"\n" % port)
        child = subprocess.Popen([TINYPROXY, "-d", "-c", conf], stdin=subprocess.DEVNULL,
                                 stdout=sys.stderr, stderr=sys.stderr)

        def stop(*_, child=child):
            # Reaped here (not through Popen, whose lock the interrupted main loop may hold).
            child.terminate()
            deadline = time.monotonic() + 3
            try:
                while time.monotonic() < deadline:
                    if os.waitpid(child.pid, os.WNOHANG)[0]:
                        os._exit(0)
                    time.sleep(0.05)
                child.kill()
                os.waitpid(child.pid, 0)
            except ChildProcessError:
                pass
            os._exit(0)

        signal.signal(signal.SIGTERM, stop)
        if wait_until_listening(port, child):
            break
        child.kill()
        os.waitpid(child.pid, 0)
    else:
        print("tinyproxy did not start", file=sys.stderr)
        sys.exit(1)
    os.remove(conf)
    os.rmdir(workdir)
    if args.stop_on_stdin_eof:
        stop_on_stdin_eof()
    print("PORT %d" % port, flush=True)
    while not os.waitpid(child.pid, os.WNOHANG)[0]:
        time.sleep(0.2)


if __name__ == "__main__":
    main()
