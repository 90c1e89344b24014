#!/usr/bin/env python3
"""The upload origin of bench/run: an HTTP server that reads each request body to its end, drops
it, and only then answers with the number of bytes it received.

An origin that answers before the body has arrived (as a web server's `return` does) would let
the uploading client stop early or count bytes still sitting in buffers along the path, so the
benchmark would time less than the whole transfer.

    upload_sink.py PORT_FILE     listens on a free loopback port and writes it to PORT_FILE
"""
import os
import socket
import sys
import threading

CHUNK = 1 << 20


def serve(conn: socket.socket) -> None:
    buf = bytearray(CHUNK)
    view = memoryview(buf)
    pending = b""
    with conn:
        while True:
            while b"\r\n\r\n" not in pending:
                data = conn.recv(65536)
                if not data:
                    return
                pending += data
            head, _, pending = pending.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0"))
            if headers.get("expect", "").lower() == "100-continue":
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            got = min(len(pending), length)
            pending = pending[got:]
            while got < length:
                n = conn.recv_into(view, min(CHUNK, length - got))
                if n == 0:
                    return
                got += n
            body = str(got).encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                         str(len(body)).encode() + b"\r\n\r\n" + body)


def main() -> None:
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1024)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    # Renamed into place, so that the reader never sees a half-written port.
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
