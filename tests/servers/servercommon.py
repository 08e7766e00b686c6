"""What the test servers share."""
import os
import signal
import sys
import threading


def stop_on_stdin_eof():
    """Sends this process SIGTERM once standard input ends, so that a server started by a
    test run that died does not outlive it."""
    def watch():
        while sys.stdin.buffer.read(4096):
            pass
        os.kill(os.getpid(), signal.SIGTERM)
    threading.Thread(target=watch, daemon=True).start()
