#!/usr/bin/env python3
"""Local HTTPS server for the web service post tests.

Listens on 127.0.0.1 on each given port (0: a free one) with the given
certificate. How it answers the service paths is read from the file "scenario"
in the state folder at every request; every request is logged as one JSON line
in "requests.log" there, and every flood answer, once it ends, as a line
"sent=<bytes> complete=<0|1>" in "floods.log". Once all ports listen it prints "ready" and, with
--port-file, writes the ports it took to that file, one a line. Without
--port-file it exits when its standard input closes, so it never outlives the
test that started it; with it, it runs until it is killed.
"""

import argparse
import json
import os
import ssl
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SERVICE_PATHS = ("/pexlorkyc1.3/PexlorkycProcessor", "/pexlorkyc1.0/PexlorkycProcessor")
MOVED_PATH = "/moved"
# How long the stalling scenarios keep the client waiting before they go on
# as a plain echo: far beyond the stall limit of the library under test.
HOLD_SECONDS = 30
ENDLESS_LIMIT = 100 * 1024 * 1024
# The redirect loop ends in an echo after this many hops, far beyond the
# library's redirect limit, so a client without one still gets an answer.
LOOP_HOPS = 40
# What the flood scenarios send at most: far beyond the answer and header caps
# of the library under test and what the loopback buffers can take in while a
# client is not reading, so a client that stops reading keeps them from
# sending it all.
FLOOD_BYTES = 256 * 1024 * 1024
FLOOD_PIECE = 65536


class ServiceHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state_dir = "."
    log_lock = threading.Lock()

    def log_message(self, format, *args):  # keep the test output clean
        pass

    def setup(self):
        # The TLS handshake runs here, in the connection's own thread, so that
        # one connection can hold it back without blocking the others.
        if self.scenario() == "tls-stall":
            time.sleep(HOLD_SECONDS)
        self.request.do_handshake()
        super().setup()

    def do_POST(self):
        self.answer()

    def do_GET(self):
        self.answer()

    def answer(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        self.log_request_seen(body)
        path, _, query = self.path.partition("?")
        if path == MOVED_PATH:
            self.send_body(200, self.echo(body))
            return
        if path not in SERVICE_PATHS:
            self.send_body(404, b"no such path\n")
            return
        scenario = self.scenario()
        if scenario in ("echo", "tls-stall"):
            self.send_body(200, self.echo(body))
        elif scenario == "empty":
            self.send_body(200, b"")
        elif scenario == "status-500":
            self.send_body(500, self.echo(body))
        elif scenario == "redirect-loop":
            hop = int(query[len("hop="):]) if query.startswith("hop=") else 0
            if hop < LOOP_HOPS:
                self.send_redirect(302, "%s?hop=%d" % (path, hop + 1))
            else:
                self.send_body(200, self.echo(body))
        elif scenario.startswith("redirect-"):
            # "redirect-<status> [<location>]"
            status, _, location = scenario[len("redirect-"):].partition(" ")
            self.send_redirect(int(status), location or MOVED_PATH)
        elif scenario == "silent":
            time.sleep(HOLD_SECONDS)
            self.send_body(200, self.echo(body))
        elif scenario == "trickle":
            self.send_slowly(b"trickled", 3.0)
        elif scenario == "slow":
            self.send_slowly(b"slow-but-moving!", 0.5)
        elif scenario.startswith("bytes-"):
            self.send_body(200, pattern(int(scenario[len("bytes-"):])))
        elif scenario.startswith("chunked-bytes-"):
            payload = pattern(int(scenario[len("chunked-bytes-"):]))
            self.send_chunks([payload[n:n + 65536] for n in range(0, len(payload), 65536)], finish=True, pause=0)
        elif scenario == "endless":
            piece = pattern(65536)
            self.send_chunks((piece for _ in range(ENDLESS_LIMIT // len(piece))), finish=True, pause=0)
        elif scenario == "flood-redirect-chunked":
            head = b"HTTP/1.1 302 Found\r\nLocation: %s\r\nTransfer-Encoding: chunked\r\n\r\n" % MOVED_PATH.encode()
            self.flood(head, chunked_pieces(FLOOD_BYTES), b"0\r\n\r\n")
        elif scenario == "flood-redirect-length":
            head = b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: %d\r\n\r\n" % (
                MOVED_PATH.encode(), FLOOD_BYTES)
            self.flood(head, (pattern(FLOOD_PIECE) for _ in range(FLOOD_BYTES // FLOOD_PIECE)))
        elif scenario == "flood-trailers":
            head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
            self.flood(head, header_lines(FLOOD_BYTES), b"\r\n")
        elif scenario == "flood-headers":
            self.flood(b"HTTP/1.1 200 OK\r\n", header_lines(FLOOD_BYTES), b"Content-Length: 5\r\n\r\nhello")
        elif scenario.startswith("headers-"):
            # "headers-<bytes>": that many bytes of header lines before the body
            self.wfile.write(b"HTTP/1.1 200 OK\r\n" + b"".join(header_lines(int(scenario[len("headers-"):]))))
            self.wfile.write(b"Content-Length: 12\r\n\r\nmany headers")
        elif scenario.startswith("trailers-"):
            # "trailers-<bytes>": that many bytes of trailer lines after a chunked body
            self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nd\r\nmany trailers\r\n0\r\n")
            self.wfile.write(b"".join(header_lines(int(scenario[len("trailers-"):]))) + b"\r\n")
        elif scenario.startswith("hops-"):
            # "hops-<count>-<body|headers|trailers>-<bytes>": count redirects,
            # each with that many bytes of body, header or trailer lines, then
            # an echo
            count, kind, size = scenario[len("hops-"):].split("-")
            hop = int(query[len("hop="):]) if query.startswith("hop=") else 0
            if hop >= int(count):
                self.send_body(200, self.echo(body))
                return
            location = b"Location: %s?hop=%d\r\n" % (path.encode(), hop + 1)
            lines = b"".join(header_lines(int(size))) if kind != "body" else b""
            if kind == "headers":
                self.wfile.write(b"HTTP/1.1 302 Found\r\n" + location + lines + b"Content-Length: 0\r\n\r\n")
            elif kind == "trailers":
                self.wfile.write(b"HTTP/1.1 302 Found\r\n" + location + b"Transfer-Encoding: chunked\r\n\r\n")
                self.wfile.write(b"5\r\nmoved\r\n0\r\n" + lines + b"\r\n")
            else:
                self.wfile.write(b"HTTP/1.1 302 Found\r\n" + location + b"Transfer-Encoding: chunked\r\n\r\n")
                self.wfile.write(b"".join(chunked_pieces(int(size))) + b"0\r\n\r\n")
        elif scenario == "zeros":
            self.send_body(200, b"ab\x00cd\x00ef")
        elif scenario == "large":
            self.send_large()
        elif scenario.startswith("large-"):
            self.send_large(256 * int(scenario[len("large-"):]))
        elif scenario == "pieces":
            self.send_chunks([b"chunk-%d|" % n for n in range(1, 7)], finish=True)
        elif scenario == "cut-chunked":
            self.send_chunks([b"first-part|", b"second-part|"], finish=False)
        elif scenario == "cut-length":
            self.send_response(200)
            self.send_header("Content-Length", "10000")
            self.end_headers()
            self.wfile.write(b"x" * 1000)
            self.cut_connection()
        else:
            self.send_body(500, b"unknown scenario " + scenario.encode() + b"\n")

    def scenario(self):
        try:
            with open(os.path.join(self.state_dir, "scenario"), encoding="ascii") as f:
                return f.read().strip() or "echo"
        except FileNotFoundError:
            return "echo"

    def log_request_seen(self, body):
        entry = {
            "method": self.command,
            "path": self.path,
            "host": self.headers.get("Host"),
            "content_type": self.headers.get("Content-Type"),
            "body": body.decode("latin-1"),
        }
        with self.log_lock, open(os.path.join(self.state_dir, "requests.log"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def echo(self, body):
        lines = [
            "method=" + self.command,
            "path=" + self.path,
            "host=" + self.headers.get("Host", "-"),
            "content-type=" + self.headers.get("Content-Type", "-"),
            "content-length=" + self.headers.get("Content-Length", "-"),
        ]
        return ("\n".join(lines) + "\nbody=").encode() + body

    def send_body(self, status, payload):
        self.send_response(status)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def send_redirect(self, status, location):
        self.send_response(status)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def send_slowly(self, payload, pause):
        self.send_response(200)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        for n in range(len(payload)):
            self.wfile.write(payload[n:n + 1])
            self.wfile.flush()
            time.sleep(pause)

    def send_large(self, count=256):
        block = bytes(range(1, 256)) * 16  # 256 blocks make about 1 MiB, sent in many writes
        self.send_response(200)
        self.send_header("Content-Length", str(len(block) * count))
        self.end_headers()
        for _ in range(count):
            self.wfile.write(block)

    def send_chunks(self, pieces, finish, pause=0.05):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for piece in pieces:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.flush()
            time.sleep(pause)  # so the client receives them one by one
        if finish:
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.cut_connection()

    def flood(self, head, pieces, tail=b""):
        """Sends head, the pieces and tail, until the client stops taking them;
        logs how many bytes of the pieces went out and whether all did."""
        sent = 0
        complete = False
        try:
            self.wfile.write(head)
            for piece in pieces:
                self.wfile.write(piece)
                sent += len(piece)
            self.wfile.write(tail)
            self.wfile.flush()
            complete = True
        except OSError:
            self.close_connection = True
        with self.log_lock, open(os.path.join(self.state_dir, "floods.log"), "a", encoding="ascii") as f:
            f.write("sent=%d complete=%d\n" % (sent, complete))

    def cut_connection(self):
        self.wfile.flush()
        self.close_connection = True
        self.connection.close()


def pattern(count):
    """count bytes of a repeating, recognisable pattern"""
    block = bytes(range(1, 256))
    return (block * (count // len(block) + 1))[:count]


def chunked_pieces(count):
    """count bytes of the pattern as chunks of up to FLOOD_PIECE bytes"""
    piece = pattern(FLOOD_PIECE)
    for start in range(0, count, FLOOD_PIECE):
        data = piece[:min(FLOOD_PIECE, count - start)]
        yield b"%x\r\n%s\r\n" % (len(data), data)


def header_lines(count):
    """About count bytes of header lines of 100 bytes each, in pieces of up
    to FLOOD_PIECE bytes"""
    lines = b"".join(b"X-Filler-%03d: %s\r\n" % (n, b"f" * 84) for n in range(FLOOD_PIECE // 100))
    for start in range(0, count, len(lines)):
        yield lines[:(min(len(lines), count - start) // 100) * 100]


class QuietServer(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # clients of the stalling scenarios leave on purpose


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--port", type=int, action="append", required=True)
    parser.add_argument("--port-file")
    args = parser.parse_args()

    ServiceHandler.state_dir = args.state_dir
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

    servers = []
    for port in args.port:
        try:
            server = QuietServer(("127.0.0.1", port), ServiceHandler)
        except OSError as error:
            print("cannot listen on 127.0.0.1:%d: %s" % (port, error.strerror), file=sys.stderr, flush=True)
            return 3
        server.daemon_threads = True
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        servers.append(server)
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready", flush=True)
    if args.port_file:
        # Written whole and renamed, so a reader never sees half of it.
        with open(args.port_file + ".tmp", "w", encoding="ascii") as f:
            f.write("".join("%d\n" % server.server_address[1] for server in servers))
        os.rename(args.port_file + ".tmp", args.port_file)
        signal.pause()
        return 0

    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
