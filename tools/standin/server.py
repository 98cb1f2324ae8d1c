#!/usr/bin/env python3
"""A local stand-in for the Tessaron service, for end-to-end tests and for
trying the client without a network.

Serves a small web app at the in-app routes ("/app", "/channels/...",
"/login", ...) that uses window.TessaronDesktop and shows what it receives,
"/api/ping" for the connectivity check, the API-base discovery document
and a small detectable-applications list (or the one --games names), and a
report box: the page POSTs what it saw to "/standin/report" (a report or a
list of them), and "/standin/reports" lists it all as JSON (tests read it
from there). Tests drive the page by POSTing commands to
"/standin/command", which the page polls at "/standin/commands" (naming
the server's run it last heard from, so a restart loses none). The
client's error reports arrive at
"/api/v9/app-errors" and are listed at "/standin/app-errors". With
--update-file it also publishes an update: the manifest
"/download/latest-native.yml" and the file under "/download/linux/", with
range requests; "/standin/update-requests" lists what was asked. --csp
gives the app pages a Content-Security-Policy, as a service may.
"/standin/download/<name>" answers with an attachment of that name (its
body held back by "?delay=<s>"). Two app routes fail in the engine while
the service is up: "/channels/standin-broken/javascript" redirects to a
javascript: URL and "/channels/standin-broken/empty" closes without an
answer. Listens on 127.0.0.1 only.
"""
import argparse
import base64
import hashlib
import json
import os
import secrets
import sys
import threading
import time
import urllib.parse
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))

# The in-app routes of the client's link rules: (route, sub-paths only).
IN_APP_ROUTES = [
    ("/app", False), ("/channels", False), ("/invite", True), ("/template", True), ("/gift", True),
    ("/login", False), ("/register", False), ("/reset", False), ("/verify", False), ("/connections", True),
    ("/settings", False), ("/store", False), ("/shop", False), ("/discovery", False),
    ("/guild-discovery", False), ("/activity", False), ("/library", False), ("/quests", False),
    ("/message-requests", False),
]

MAX_BODY = 64 * 1024

# A few detectable applications: a native and a Windows demo game that
# tests can start under these names, and Minecraft for the Java rules.
DETECTABLE_GAMES = [
    {"id": "1000000000000000001", "name": "Standin Demo Game", "icon_hash": "demo",
     "executables": [{"name": "tessaron-demo-game", "os": "linux", "is_launcher": False}]},
    {"id": "1000000000000000002", "name": "Standin Windows Game",
     "executables": [{"name": "standin/demo64.exe", "os": "win32", "is_launcher": False}]},
    {"id": "1000000000000000003", "name": "Minecraft",
     "executables": [{"name": "minecraft.exe", "os": "win32", "is_launcher": False},
                     {"name": "javaw.exe", "os": "win32", "is_launcher": False,
                      "arguments": "net.minecraft.client.main.Main"}]},
]


class Update:
    """One published release: its manifest and its file."""

    def __init__(self, path, version, wrong_digest, hold_app):
        with open(path, "rb") as f:
            self.data = f.read()
        self.name = os.path.basename(path)
        digest = hashlib.sha512(self.data + (b"!" if wrong_digest else b"")).digest()
        self.manifest = (f"version: {version}\nnotes: Smoother updates\nlinux:\n  x64:\n"
                         f"    file: linux/{self.name}\n    size: {len(self.data)}\n"
                         f"    sha512: {base64.b64encode(digest).decode()}\n")
        self.requests = []
        self.lock = threading.Lock()
        # Held app pages wait until the manifest has been answered, so the
        # update's state reaches the client before its page has loaded.
        self.manifest_served = threading.Event()
        if not hold_app:
            self.manifest_served.set()

    def record(self, path, range_header):
        with self.lock:
            self.requests.append({"path": path, "range": range_header})

    def all(self):
        with self.lock:
            return list(self.requests)


def is_app_route(path):
    if path == "/":
        return True
    for route, sub_only in IN_APP_ROUTES:
        if path.startswith(route + "/") or (not sub_only and path == route):
            return True
    return False


class Reports:
    def __init__(self, record_path):
        self.lock = threading.Lock()
        self.items = []
        self.record_path = record_path

    def add(self, item):
        with self.lock:
            self.items.append(item)
            if self.record_path:
                with open(self.record_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(item, separators=(",", ":")) + "\n")

    def all(self):
        with self.lock:
            return list(self.items)


class Commands:
    """Numbered commands for the page; the page asks for those after the
    last number it has seen. Each run of the server has a name of its own,
    so a page that outlived a restart (whose numbers start from 1 again)
    gets all of this run's commands."""

    def __init__(self):
        self.lock = threading.Lock()
        self.items = []
        self.run = secrets.token_hex(8)

    def add(self, command):
        with self.lock:
            self.items.append({"seq": len(self.items) + 1, "command": command})

    def after(self, seq, run):
        if run != self.run:
            seq = 0
        with self.lock:
            return {"run": self.run, "commands": [c for c in self.items if c["seq"] > seq]}


class Handler(BaseHTTPRequestHandler):
    server_version = "TessaronStandin/1"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet unless asked
        if self.server.verbose:
            sys.stderr.write("standin: " + (fmt % args) + "\n")

    def send_body(self, status, body, content_type, headers=()):
        data = body if isinstance(body, bytes) else body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def path_only(self):
        return self.path.split("?", 1)[0].split("#", 1)[0]

    def query_text(self, key):
        query = self.path.split("?", 1)[1] if "?" in self.path else ""
        for pair in query.split("&"):
            name, _, value = pair.partition("=")
            if name == key:
                return urllib.parse.unquote(value)
        return ""

    def query_int(self, key):
        value = self.query_text(key)
        return int(value) if value.isdigit() else 0

    def do_HEAD(self):
        self.do_GET()

    def send_update_file(self, update):
        size = len(update.data)
        wanted = self.headers.get("Range")
        if not wanted:
            self.send_body(HTTPStatus.OK, update.data, "application/octet-stream")
            return
        first = wanted[len("bytes="):].split("-", 1)[0] if wanted.startswith("bytes=") else ""
        if not first.isdigit() or int(first) >= size:
            self.send_response(HTTPStatus.REQUESTED_RANGE_NOT_SATISFIABLE)
            self.send_header("Content-Range", f"bytes */{size}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        start = int(first)
        self.send_response(HTTPStatus.PARTIAL_CONTENT)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        self.send_header("Content-Length", str(size - start))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(update.data[start:])

    def do_GET(self):
        path = self.path_only()
        update = self.server.update
        if update and path == "/download/latest-native.yml":
            update.record(path, self.headers.get("Range"))
            self.send_body(HTTPStatus.OK, update.manifest, "text/yaml; charset=utf-8")
            update.manifest_served.set()
        elif update and path == "/download/linux/" + update.name.replace(" ", "%20"):
            update.record(path, self.headers.get("Range"))
            self.send_update_file(update)
        elif path == "/standin/update-requests":
            self.send_body(HTTPStatus.OK, json.dumps(update.all() if update else []), "application/json")
        elif path == "/api/ping":
            self.send_body(HTTPStatus.OK, "{}", "application/json")
        elif path == "/.well-known/tessaron/client":
            base = f"http://127.0.0.1:{self.server.server_address[1]}"
            self.send_body(HTTPStatus.OK, json.dumps({"api": {"baseUrl": base}}), "application/json")
        elif path == "/api/v9/applications/detectable":
            self.send_body(HTTPStatus.OK, json.dumps(self.server.games), "application/json")
        elif path == "/standin/reports":
            self.send_body(HTTPStatus.OK, json.dumps(self.server.reports.all()), "application/json")
        elif path == "/standin/commands":
            answer = self.server.commands.after(self.query_int("after"), self.query_text("run"))
            self.send_body(HTTPStatus.OK, json.dumps(answer), "application/json")
        elif path == "/standin/app-errors":
            self.send_body(HTTPStatus.OK, json.dumps(self.server.app_errors.all()), "application/json")
        elif path == "/standin/app.js":
            with open(os.path.join(HERE, "app.js"), "rb") as f:
                self.send_body(HTTPStatus.OK, f.read(), "text/javascript; charset=utf-8")
        elif path.startswith("/standin/download/"):
            self.send_download(path[len("/standin/download/"):])
        elif path == "/channels/standin-broken/javascript":
            self.send_response(HTTPStatus.FOUND)
            self.send_header("Location", "javascript:void(0)")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/channels/standin-broken/empty":
            self.close_connection = True
        elif is_app_route(path):
            if update:
                update.manifest_served.wait(30)
            csp = [("Content-Security-Policy", self.server.csp)] if self.server.csp else []
            with open(os.path.join(HERE, "app.html"), "rb") as f:
                self.send_body(HTTPStatus.OK, f.read(), "text/html; charset=utf-8", csp)
        else:
            self.send_body(HTTPStatus.NOT_FOUND, "not here\n", "text/plain; charset=utf-8")

    def send_download(self, name):
        # An attachment; with ?delay=<s> the body follows the headers that
        # much later, so downloads started together overlap.
        data = ("download of " + name + "\n").encode("utf-8")
        self.send_response(HTTPStatus.OK)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Disposition", 'attachment; filename="%s"' % name.replace('"', ""))
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.flush()
        time.sleep(min(self.query_int("delay"), 5))
        if self.command != "HEAD":
            self.wfile.write(data)

    def do_POST(self):
        path = self.path_only()
        length = int(self.headers.get("Content-Length") or 0)
        if path not in ("/standin/report", "/standin/command", "/api/v9/app-errors") or length > MAX_BODY:
            self.send_body(HTTPStatus.NOT_FOUND, "not here\n", "text/plain; charset=utf-8")
            return
        body = self.rfile.read(length)
        try:
            item = json.loads(body)
        except ValueError:
            self.send_body(HTTPStatus.BAD_REQUEST, "not JSON\n", "text/plain; charset=utf-8")
            return
        if path == "/standin/command":
            self.server.commands.add(item)
        elif path == "/api/v9/app-errors":
            self.server.app_errors.add({"at": time.time(), "report": item})
            self.send_body(self.server.app_errors_status, b"", "text/plain")
            return
        else:
            # The page sends what it saw meanwhile in one list.
            for report in item if isinstance(item, list) else [item]:
                self.server.reports.add({"at": time.time(), "report": report})
        self.send_body(HTTPStatus.NO_CONTENT, b"", "text/plain")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    # No default: the port is the one of the loopback origin the client was
    # built with, which scripts/run and the e2e tests hand over.
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--record", help="also append every report as a JSON line to this file")
    parser.add_argument("--games", help="serve this JSON file as the detectable-applications list")
    parser.add_argument("--app-errors-status", type=int, default=204,
                        help="the answer to uploaded error reports (a 5xx makes the client keep them)")
    parser.add_argument("--update-file", help="publish this file as the new release for Linux")
    parser.add_argument("--update-version", default="3.1.0", help="the release's version in the manifest")
    parser.add_argument("--update-wrong-digest", action="store_true",
                        help="give the manifest a digest that the file does not have")
    parser.add_argument("--hold-app-until-manifest", action="store_true",
                        help="answer app pages only once the manifest has been fetched")
    parser.add_argument("--csp", help="send app pages with this Content-Security-Policy")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.reports = Reports(args.record)
    server.commands = Commands()
    server.app_errors = Reports(None)
    server.app_errors_status = args.app_errors_status
    server.verbose = args.verbose
    server.csp = args.csp
    server.games = DETECTABLE_GAMES
    server.update = None
    if args.update_file:
        server.update = Update(args.update_file, args.update_version, args.update_wrong_digest,
                               args.hold_app_until_manifest)
    if args.games:
        with open(args.games, encoding="utf-8") as f:
            server.games = json.load(f)
    print(f"standin: serving http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
