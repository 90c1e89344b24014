#!/usr/bin/env python3
"""A small web site on this machine for the demo and the end-to-end tests: serves FOLDER over
plain HTTP and, given a certificate and its key, over HTTPS, each on a free loopback port (or
the ports given). Prints one line "http=<port> https=<port>" (https=-1 without TLS) once both
listen, and runs until SIGINT or SIGTERM."""
import argparse
import functools
import http.server
import signal
import ssl
import sys
import threading


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("folder")
    parser.add_argument("--http-port", type=int, default=0)
    parser.add_argument("--https-port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    handler = functools.partial(QuietHandler, directory=args.folder)
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", args.http_port), handler)
    serve(plain)
    https_port = -1
    if args.cert:
        secure = http.server.ThreadingHTTPServer(("127.0.0.1", args.https_port), handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        secure.socket = context.wrap_socket(secure.socket, server_side=True)
        serve(secure)
        https_port = secure.server_address[1]
    print(f"http={plain.server_address[1]} https={https_port}", flush=True)

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    stop.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
