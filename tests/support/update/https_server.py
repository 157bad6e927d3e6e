#!/usr/bin/python3
"""Loopback HTTPS server for the update tests, answering from a JSON route table.

usage: https_server.py CERT KEY ROUTES.json
Binds 127.0.0.1 on a free port and prints "READY <port>". The route table is read anew for each
request, so a test may rewrite it between requests. A route key is the request path with its query
("/api?action=check&x=1") or, when no such key exists, the bare path. A route is an object with:
  status        HTTP status (default 200)
  json | body | file | size   the answer: JSON value, text, a file's bytes, or SIZE bytes of "x"
  chunked       true: no Content-Length, chunked transfer encoding
  content_length  announce this length whatever the body is (then close after the body)
  delay         seconds to wait before answering
  stall_after   bytes to send, then wait (delay seconds) before the rest
  trickle       send the body one byte at a time, this many seconds apart
Each request line is appended to requests.log beside ROUTES.json.
"""
import http.server, json, os, socket, ssl, sys, time, urllib.parse

cert, key, routes_path = sys.argv[1], sys.argv[2], sys.argv[3]
log_path = os.path.join(os.path.dirname(os.path.abspath(routes_path)), "requests.log")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(routes_path) as f:
            routes = json.load(f)
        with open(log_path, "a") as f:
            f.write(self.path + "\n")
        path = self.path if self.path in routes else urllib.parse.urlsplit(self.path).path
        route = routes.get(path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "file" in route:
            with open(route["file"], "rb") as f:
                data = f.read()
        elif "json" in route:
            data = json.dumps(route["json"]).encode()
        elif "size" in route:
            data = b"x" * route["size"]
        else:
            data = route.get("body", "").encode()
        time.sleep(route.get("delay", 0) if "stall_after" not in route else 0)
        self.send_response(route.get("status", 200))
        self.send_header("Content-Type", "application/json" if "json" in route else "application/octet-stream")
        if route.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), 4096):
                piece = data[i:i + 4096]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(route.get("content_length", len(data))))
        if "content_length" in route:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        try:
            if "stall_after" in route:
                self.wfile.write(data[:route["stall_after"]])
                self.wfile.flush()
                time.sleep(route.get("delay", 0))
                data = data[route["stall_after"]:]
            if "trickle" in route:
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(route["trickle"])
                return
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("READY %d" % server.server_address[1], flush=True)
server.serve_forever()
