#!/usr/bin/env python3
"""HTTPS test server on loopback, for tests and benchmarks.

Start:  https_server.py --dir DIR [--pki PKIDIR] [--cert-name NAME ...] [--host 127.0.0.1] [--port N]
It makes a test CA and a server certificate with the `openssl` command in PKIDIR (default
DIR/pki; files already there are reused, so several servers can share one CA), listens on PORT
(default: a free one) and prints one JSON line on standard output when it is ready:
    {"port": 43210, "origin": "https://127.0.0.1:43210", "ca": "/.../ca.pem"}
It ends when its standard input closes (the test that started it ended) or on SIGTERM.

Routes are read from DIR/routes.json on every request, so a test changes them by rewriting the
file (atomically). Keys are request targets: "/path?query" is tried first, then "/path". Value:
    {"status": 200,                  # default 200
     "reason": "OK",                 # omitted: the standard phrase; "" sends none
     "headers": [["Name", "value"]], # added to the answer
     "body_file": "/path/to/body",   # default empty body
     "close_after": 100,             # send only this many body bytes, then drop the connection
     "no_content_length": false,     # true: no Content-Length; the body ends when the connection closes
     "hang": false,                  # true: read the request, then never answer
     "stall_after": 100}             # send only this many body bytes, then keep the connection silent
A target without a route gets 404. Each request is appended to DIR/requests.jsonl as
    {"method": "GET", "target": "/path", "headers": [["Host", "..."], ...]}
one write per line; a reader may still find the last line without its end while it is written.
Every answer closes the connection.
"""
import argparse
import http.server
import json
import os
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time

CHUNK = 1 << 20


def make_pki(pki, names):
    os.makedirs(pki, exist_ok=True)
    ca_key, ca_pem = os.path.join(pki, "ca.key"), os.path.join(pki, "ca.pem")
    key, pem = os.path.join(pki, "server.key"), os.path.join(pki, "server.pem")
    if all(os.path.exists(p) for p in (ca_key, ca_pem, key, pem)):
        return ca_pem, key, pem

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca_pem, "-days", "3", "-subj", "/CN=Casewarden Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    csr = os.path.join(pki, "server.csr")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=" + names[0].split(":", 1)[-1])
    ext = os.path.join(pki, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join(names) + "\n")
        f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n")
        f.write("extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out", pem,
        "-days", "3", "-extfile", ext)
    return ca_pem, key, pem


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        # The handshake happens here, in the request's own thread, so a client that never
        # completes it holds up nobody else.
        self.request = self.server.tls.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, *args):
        pass

    def record(self):
        entry = {"method": self.command, "target": self.path, "headers": [[k, v] for k, v in self.headers.items()]}
        line = (json.dumps(entry) + "\n").encode()
        # One write per line: a buffered file may split a long line, and a reader would meet half
        # of it. Readers still take only lines that have their end (a write may be seen half done).
        with self.server.log_lock:
            fd = os.open(os.path.join(self.server.dir, "requests.jsonl"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
            try:
                written = 0
                while written < len(line):
                    written += os.write(fd, line[written:])
            finally:
                os.close(fd)

    def route(self):
        try:
            with open(os.path.join(self.server.dir, "routes.json")) as f:
                routes = json.load(f)
        except FileNotFoundError:
            routes = {}
        return routes.get(self.path) or routes.get(self.path.split("?", 1)[0])

    def answer(self):
        self.record()
        self.close_connection = True
        route = self.route()
        if route is None:
            route = {"status": 404}
        # A request body left unread would make the close a reset, which may cut off the answer.
        length = int(self.headers.get("Content-Length") or 0)
        while length > 0 and not route.get("hang"):
            data = self.rfile.read(min(CHUNK, length))
            if not data:
                break
            length -= len(data)
        if route.get("hang"):
            while True:
                time.sleep(3600)
        status = route.get("status", 200)
        reason = route.get("reason")
        body_file = route.get("body_file")
        size = os.path.getsize(body_file) if body_file else 0
        self.send_response(status, reason)
        for name, value in route.get("headers", []):
            self.send_header(name, value)
        if not route.get("no_content_length"):
            self.send_header("Content-Length", str(size))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD" or status == 204 or status == 304:
            return
        limit = route.get("stall_after", route.get("close_after", size))
        sent = 0
        if body_file:
            with open(body_file, "rb") as f:
                while sent < limit:
                    data = f.read(min(CHUNK, limit - sent))
                    if not data:
                        break
                    self.wfile.write(data)
                    sent += len(data)
        self.wfile.flush()
        if "stall_after" in route:
            while True:
                time.sleep(3600)
        if limit < size:
            # Drop the connection without a TLS close so the client sees a cut body.
            self.request.shutdown(socket.SHUT_RDWR)

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = answer


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that rejects the certificate or hangs up is part of the tests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--pki")
    parser.add_argument("--cert-name", action="append", dest="names")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    names = args.names or ["DNS:localhost", "IP:127.0.0.1", "IP:::1"]
    os.makedirs(args.dir, exist_ok=True)
    ca, key, pem = make_pki(args.pki or os.path.join(args.dir, "pki"), names)

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    Server.address_family = family
    server = Server((args.host, args.port), Handler)
    server.dir = args.dir
    server.log_lock = threading.Lock()
    server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.tls.load_cert_chain(pem, key)

    def stop_on_eof():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=stop_on_eof, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    port = server.server_address[1]
    host = "[%s]" % args.host if family == socket.AF_INET6 else args.host
    print(json.dumps({"port": port, "origin": "https://%s:%d" % (host, port), "ca": os.path.abspath(ca)}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
