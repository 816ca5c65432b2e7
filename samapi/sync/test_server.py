#!/usr/bin/env python3
"""HTTP server for the samdb sync tests: serves the files under ROOT with ETag,
Last-Modified, conditional requests and single ranges, and injects the faults that
ROOT/_faults.json names per path: {"status": 500}, {"cut": BYTES} (close the
connection after that many bytes of the body), {"delay": SECONDS} (before the
answer), {"redirect": URL} (302 there), {"endless": true} (200, a chunked body
that never ends), {"trickle": BYTES_PER_SECOND} (the body that slowly); with
"times": N only the first N requests for the path get it. Every request is logged to
ROOT/_log as "METHOD PATH STATUS RANGE IF-RANGE"; the port it listens on is written
to ROOT/_port. With CERT and KEY after ROOT it speaks https."""
import email.utils
import hashlib
import http.server
import json
import os
import ssl
import sys
import threading
import time

ROOT = sys.argv[1]
SEEN = {}
SEEN_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def log(self, status):
        with open(os.path.join(ROOT, "_log"), "a") as f:
            f.write("%s %s %d %s %s\n" % (self.command, self.path, status,
                                          self.headers.get("Range", "-"),
                                          self.headers.get("If-Range", "-")))

    def do_HEAD(self):
        self.answer(False)

    def do_GET(self):
        self.answer(True)

    def answer(self, body):
        try:
            with open(os.path.join(ROOT, "_faults.json")) as f:
                fault = json.load(f).get(self.path, {})
        except (OSError, ValueError):
            fault = {}
        with SEEN_LOCK:
            SEEN[self.path] = SEEN.get(self.path, 0) + 1
            if SEEN[self.path] > fault.get("times", SEEN[self.path]):
                fault = {}
        if "delay" in fault:
            time.sleep(fault["delay"])
        if "redirect" in fault:
            self.log(302)
            self.send_response(302)
            self.send_header("Location", fault["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if fault.get("endless"):
            self.log(200)
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"PK\x03\x04" + b"\0" * 65532
            try:
                while body:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            except OSError:
                pass
            self.close_connection = True
            return
        path = os.path.join(ROOT, self.path.lstrip("/"))
        if "status" in fault or not os.path.isfile(path):
            status = fault.get("status", 404)
            self.log(status)
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            data = f.read()
        etag = '"%s"' % hashlib.sha1(data).hexdigest()[:16]
        mtime = int(os.stat(path).st_mtime)
        last_modified = email.utils.formatdate(mtime, usegmt=True)
        inm = self.headers.get("If-None-Match")
        ims = self.headers.get("If-Modified-Since")
        unchanged = inm == etag if inm is not None else (
            ims is not None and email.utils.parsedate_to_datetime(ims).timestamp() >= mtime)
        if unchanged:
            self.log(304)
            self.send_response(304)
            self.send_header("ETag", etag)
            self.end_headers()
            return
        start = 0
        rng = self.headers.get("Range")
        if rng and rng.startswith("bytes=") and rng.endswith("-") and \
                self.headers.get("If-Range") in (etag, last_modified):
            start = int(rng[6:-1])
            if start >= len(data):
                self.log(416)
                self.send_response(416)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        status = 206 if start else 200
        self.log(status)
        self.send_response(status)
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", last_modified)
        self.send_header("Content-Length", str(len(data) - start))
        if start:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        self.end_headers()
        if not body:
            return
        part = data[start:]
        if "trickle" in fault:
            step = max(1, int(fault["trickle"]) // 10)
            try:
                for at in range(0, len(part), step):
                    self.wfile.write(part[at:at + step])
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            self.close_connection = True
            return
        if "cut" in fault:
            self.wfile.write(part[:fault["cut"]])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return
        self.wfile.write(part)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
tmp = os.path.join(ROOT, "_port.tmp")
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.rename(tmp, os.path.join(ROOT, "_port"))
server.serve_forever()
