"""A stand-in for the daemon's local API on a Unix socket, for the desktop's window tests and
benchmarks: GET /status answers with a document the test sets, the other routes with fixed
JSON, and every request is recorded. Run alone (`python3 fake_daemon.py SOCKET`) it serves a
disconnected daemon until killed."""
import http.server
import json
import os
import socket
import socketserver
import sys
import threading


class FakeDaemon:
    def __init__(self, path):
        self.path = path
        self.status = {"connected": False, "registered": False, "terminated": False}
        self.requests = []
        self.lock = threading.Lock()
        daemon = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def address_string(self):
                return "local"

            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode() if length else ""
                with daemon.lock:
                    daemon.requests.append((self.command, self.path, body))
                    status = json.dumps(daemon.status)
                replies = {
                    ("GET", "/status"): status,
                    ("POST", "/connect"): json.dumps({"status": "connecting"}),
                    ("POST", "/disconnect"): json.dumps({"status": "disconnected"}),
                    ("PUT", "/metadata"): json.dumps({"status": "ok"}),
                    ("POST", "/user-token"): json.dumps({"status": "ok"}),
                    ("GET", "/diagnose"): json.dumps({"checks": [{"name": "daemon", "ok": True}]}),
                    ("GET", "/routing/rules"): json.dumps({"rules": []}),
                    ("GET", "/logs"): json.dumps([{"level": "INFO", "message": "hello"}]),
                    ("DELETE", "/logs"): json.dumps({"status": "cleared"}),
                }
                reply = replies.get((self.command, self.path))
                code = 200 if reply is not None else 404
                data = (reply if reply is not None else "404 page not found\n").encode()
                self.send_response(code)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_DELETE = handle_any

        class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
            daemon_threads = True

        if os.path.exists(path):
            os.unlink(path)
        self.server = Server(path, Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def set_status(self, doc):
        with self.lock:
            self.status = doc

    def seen(self, method, path):
        with self.lock:
            return [r for r in self.requests if r[0] == method and r[1] == path]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        if os.path.exists(self.path):
            os.unlink(self.path)


if __name__ == "__main__":
    FakeDaemon(sys.argv[1]).start().thread.join()
