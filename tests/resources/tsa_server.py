#!/usr/bin/env python3
"""A throwaway RFC 3161 time-stamping authority on 127.0.0.1:

    tsa_server.py OPENSSL CONFIG PORT_FILE [--http-error | --stall]

Every time-stamp query POSTed to it is answered by `openssl ts -reply` with the
TSA section of CONFIG; with --http-error every query is answered with HTTP 503
instead, and with --stall it is read and never answered (the connection stays
open). The server listens on a free port, writes the port number to PORT_FILE
once it listens, and serves until it is ended.
"""
import http.server
import os
import subprocess
import sys
import tempfile
import threading


def main():
    openssl, config, port_file = sys.argv[1:4]
    http_error = sys.argv[4:] == ["--http-error"]
    stall = sys.argv[4:] == ["--stall"]

    class Authority(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if http_error:
                self.answer_error(503)
                return
            if stall:
                sys.stderr.write("POST %s: read, never answered\n" % self.path)
                sys.stderr.flush()
                threading.Event().wait()
            with tempfile.TemporaryDirectory() as work:
                query_file = os.path.join(work, "query.tsq")
                with open(query_file, "wb") as f:
                    f.write(query)
                made = subprocess.run(
                    [openssl, "ts", "-reply", "-config", config, "-queryfile", query_file],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
            sys.stderr.write(made.stderr.decode(errors="replace"))
            if made.returncode != 0:
                self.answer_error(500)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(made.stdout)))
            self.end_headers()
            self.wfile.write(made.stdout)

        def answer_error(self, status):
            # No body: the client stops reading at the status line.
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()

    server = http.server.HTTPServer(("127.0.0.1", 0), Authority)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
