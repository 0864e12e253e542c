"""A real HTTP(S) server for the tone file tests, built on http.server.

Listens on 127.0.0.1 on a free port and prints "PORT <n>" once it accepts
connections. Every request line is appended to <dir>/requests.log.

Routes:
  /files/<name>          the file <dir>/files/<name>, or 404
  /status/<code>         an empty answer with that status
  /redirect?to=<url>     302 to <url>
  /chain/<n>/<name>      n redirects in a row, the last to /files/<name>
  /big/<bytes>           that many bytes of "x" (add ?chunked=1 to send no length)
  /hang                  accepts and never answers
  /trickle               a 200 whose body comes one byte a second
  /stall                 a 200 that sends 100 of its 1000 bytes, then nothing
  POST /hook/<code>[/...]
                         a receiver of notifications (webhooks, apprise's
                         json://): answers with that status and the body
                         "hook answered <code>"; what follows the code is the
                         receiver's own path (a token, say) and changes nothing
  POST /flaky/<n>[/...]  a receiver that is down for a while: answers 500 to
                         the first n POSTs to that path, then as /hook/200

Every POST, to any path, is recorded as one JSON line of <dir>/posts.jsonl:
method, path, headers (in order), the body's file, its HMAC-SHA256 in hex
keyed with --hmac-key (when given), and for multipart/form-data each part's
name, file name, content type and file, as Python's e-mail parser reads them.
The files are written before the line, and the line before the answer.

With --proxy it is a forwarding HTTP proxy instead: it relays a request for
an absolute http URL to its server and the answer back, and logs the URL.
"""

import argparse
import email.parser
import email.policy
import hashlib
import hmac
import http.client
import json
import os
import signal
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

args = None
log_lock = threading.Lock()
# POSTs seen so far by path, for /flaky/.
flaky_posts = {}


def log_request_line(line):
    with log_lock:
        with open(os.path.join(args.dir, "requests.log"), "a", encoding="utf-8") as f:
            f.write(line + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *a):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        log_request_line(self.requestline)
        if args.proxy:
            return self.relay()
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        query = urllib.parse.parse_qs(url.query)
        if parts[0] == "files" and len(parts) == 2:
            path = os.path.join(args.dir, "files", parts[1])
            if not os.path.isfile(path):
                return self.answer(404, b"not found")
            with open(path, "rb") as f:
                return self.answer(200, f.read())
        if parts[0] == "status" and len(parts) == 2:
            return self.answer(int(parts[1]), b"status page")
        if parts[0] == "redirect":
            return self.answer(302, headers=[("Location", query["to"][0])])
        if parts[0] == "chain" and len(parts) == 3:
            n = int(parts[1])
            target = "/files/%s" % parts[2] if n <= 1 else "/chain/%d/%s" % (n - 1, parts[2])
            return self.answer(302, headers=[("Location", target)])
        if parts[0] == "big" and len(parts) == 2:
            size = int(parts[1])
            self.send_response(200)
            if query.get("chunked"):
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                chunk = b"x" * 65536
                sent = 0
                while sent < size:
                    piece = chunk[: min(len(chunk), size - sent)]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    sent += len(piece)
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.send_header("Content-Length", str(size))
                self.end_headers()
                self.wfile.write(b"x" * size)
            return
        if parts[0] == "hang":
            time.sleep(120)
            return
        if parts[0] == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"#" * 100)
            self.wfile.flush()
            time.sleep(120)
            return
        if parts[0] == "trickle":
            self.send_response(200)
            self.send_header("Content-Length", "120")
            self.end_headers()
            for _ in range(120):
                self.wfile.write(b"#")
                self.wfile.flush()
                time.sleep(1)
            return
        self.answer(404, b"no such route")

    def do_POST(self):
        log_request_line(self.requestline)
        parts = urllib.parse.urlsplit(self.path).path.strip("/").split("/")
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.record_post(body)
        if parts[0] == "hook" and len(parts) >= 2 and parts[1].isdigit():
            status = int(parts[1])
            return self.answer(status, b"hook answered %d" % status)
        if parts[0] == "flaky" and len(parts) >= 2 and parts[1].isdigit():
            with log_lock:
                seen = flaky_posts.get(self.path, 0)
                flaky_posts[self.path] = seen + 1
            status = 500 if seen < int(parts[1]) else 200
            return self.answer(status, b"hook answered %d" % status)
        self.answer(404, b"no such route")

    def record_post(self, body):
        with log_lock:
            folder = os.path.join(args.dir, "posts")
            os.makedirs(folder, exist_ok=True)
            n = len(os.listdir(folder))
            stem = os.path.join(folder, "%d" % n)
            os.makedirs(stem)
            with open(os.path.join(stem, "body"), "wb") as f:
                f.write(body)
            record = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": os.path.join(stem, "body"),
                "parts": [],
            }
            if args.hmac_key is not None:
                record["hmac_sha256"] = hmac.new(
                    args.hmac_key.encode(), body, hashlib.sha256).hexdigest()
            content_type = self.headers.get("Content-Type", "")
            if content_type.startswith("multipart/"):
                message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                    b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
                for i, part in enumerate(message.iter_parts()):
                    path = os.path.join(stem, "part%d" % i)
                    with open(path, "wb") as f:
                        f.write(part.get_payload(decode=True) or b"")
                    record["parts"].append({
                        "name": part.get_param("name", header="content-disposition"),
                        "filename": part.get_filename(),
                        "content_type": part.get_content_type(),
                        "file": path,
                    })
            with open(os.path.join(args.dir, "posts.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")

    def relay(self):
        url = urllib.parse.urlsplit(self.path)
        if url.scheme != "http":
            return self.answer(400, b"only absolute http URLs")
        conn = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=30)
        path = url.path + ("?" + url.query if url.query else "")
        conn.request("GET", path or "/")
        response = conn.getresponse()
        body = response.read()
        headers = [(k, v) for k, v in response.getheaders()
                   if k.lower() not in ("content-length", "transfer-encoding", "connection")]
        self.answer(response.status, body, headers)
        conn.close()


class Server(ThreadingHTTPServer):
    daemon_threads = True


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--proxy", action="store_true")
    parser.add_argument("--hmac-key")
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
