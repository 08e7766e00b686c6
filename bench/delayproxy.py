#!/usr/bin/python3
"""A TCP proxy that delays every chunk of data by a fixed time in each direction.

    delayproxy.py --target HOST:PORT [--delay-ms 10] [--port 0] [--listen 127.0.0.1]
                  [--data-ports FIRST-LAST]

Listens on 127.0.0.1, or the --listen address (port 0: a free port), and prints "PORT n" on
stdout once it accepts connections. Every accepted connection is forwarded to HOST:PORT.
With --data-ports it also listens on each port of that range and forwards it to the same
port of HOST, with the same delay: the passive data connections of an FTP server whose
passive ports are that range, for clients that connect them to the host of the control
connection (the proxy's address), as skpush does and lftp with ftp:ignore-pasv-address. Whatever arrives from one
side is handed to the other side DELAY ms after it arrived, in the order it arrived; chunks
are pipelined (a second chunk does not wait for the first one's delay to end), so the proxy
adds latency, not a bandwidth limit: a round trip through it takes 2 x DELAY more. An end
of file is passed on after the same delay (half-close kept); a reset closes both sides.

It ends when its standard input reaches end of file (the benchmark holds the other end of a
pipe) or on SIGTERM/SIGINT. Python asyncio only; no root and no traffic control needed.
"""
import argparse
import asyncio
import os
import signal
import socket
import sys

CHUNK = 65536


async def forward(reader, writer, delay):
    """Copies reader to writer, each chunk `delay` seconds after it was read."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def receive():
        try:
            while True:
                data = await reader.read(CHUNK)
                queue.put_nowait((loop.time() + delay, data))
                if not data:
                    return
        except (ConnectionError, OSError):
            queue.put_nowait((loop.time() + delay, None))

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                writer.transport.abort()
                return
            if not data:
                if writer.can_write_eof() and not writer.is_closing():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    receiver = asyncio.create_task(receive())
    try:
        await deliver()
    except (ConnectionError, OSError):
        writer.transport.abort()
    finally:
        receiver.cancel()


async def serve(target_host, target_port, delay, port, listen, data_ports):
    async def connection(c_reader, c_writer, target_port=target_port):
        try:
            s_reader, s_writer = await asyncio.open_connection(target_host, target_port)
        except OSError:
            c_writer.transport.abort()
            return
        for w in (c_writer, s_writer):
            sock = w.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            await asyncio.gather(forward(c_reader, s_writer, delay), forward(s_reader, c_writer, delay))
        finally:
            for w in (c_writer, s_writer):
                w.close()

    server = await asyncio.start_server(connection, listen, port)
    data = [await asyncio.start_server(lambda r, w, p=p: connection(r, w, p), listen, p) for p in data_ports]
    sys.stdout.write(f"PORT {server.sockets[0].getsockname()[1]}\n")
    sys.stdout.flush()

    loop = asyncio.get_running_loop()
    done = asyncio.Event()
    loop.add_reader(sys.stdin.fileno(), lambda: os.read(sys.stdin.fileno(), 4096) or done.set())
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, done.set)
    async with server:
        await done.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--target", required=True, help="HOST:PORT to forward to")
    p.add_argument("--delay-ms", type=float, default=10.0, help="delay in each direction (default 10)")
    p.add_argument("--port", type=int, default=0, help="port to listen on (default: a free one)")
    p.add_argument("--listen", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--data-ports", help="FIRST-LAST: also forward these ports to the same ports of HOST")
    args = p.parse_args()
    host, _, port = args.target.rpartition(":")
    data_ports = []
    if args.data_ports:
        first, last = (int(n) for n in args.data_ports.split("-"))
        data_ports = range(first, last + 1)
    asyncio.run(serve(host or "127.0.0.1", int(port), args.delay_ms / 1000.0, args.port, args.listen, data_ports))


if __name__ == "__main__":
    main()
