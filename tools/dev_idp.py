#!/usr/bin/env python3
"""A one-user OpenID Connect provider for trying the server on one machine.

It serves, over HTTPS on 127.0.0.1, the four things the server's "oidc"
kind asks for: the discovery document, an authorize step that approves at
once (no login form: whoever reaches it is the one user), the code
exchange and the profile. Nothing here is fit for real accounts.

    tools/dev_idp.py DIR [USER]

makes DIR/cert.pem and DIR/key.pem for 127.0.0.1 (with openssl), listens on
a free port, writes "127.0.0.1:PORT" to DIR/address and returns: the
provider goes on serving in the background, its process id in DIR/pid,
until it is killed. Give the server
    --oauth2-client "oidc,$(cat DIR/address)|dev|dev"
and SSL_CERT_FILE=DIR/cert.pem so that it trusts the certificate.
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import urllib.parse

directory = sys.argv[1]
user = sys.argv[2] if len(sys.argv) > 2 else "me"
os.makedirs(directory, exist_ok=True)
cert = os.path.join(directory, "cert.pem")
key = os.path.join(directory, "key.pem")
if not os.path.exists(cert):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)


class Handler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.0 answers would make curl follow the redirect back to the
    # server in HTTP/1.0 too, which the server does not speak.
    protocol_version = "HTTP/1.1"

    def reply(self, status, body, headers=()):
        data = json.dumps(body).encode() if body is not None else b""
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if body is not None:
            self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        base = "https://" + self.headers.get("host", "")
        if url.path == "/.well-known/openid-configuration":
            self.reply(200, {"authorization_endpoint": base + "/authorize",
                             "token_endpoint": base + "/token",
                             "userinfo_endpoint": base + "/userinfo"})
        elif url.path == "/authorize":
            q = urllib.parse.parse_qs(url.query)
            back = q.get("redirect_uri", [""])[0] + "?" + urllib.parse.urlencode(
                {"code": "dev-code", "state": q.get("state", [""])[0]})
            self.reply(302, None, [("location", back)])
        elif url.path == "/userinfo":
            self.reply(200, {"sub": "dev-" + user, "preferred_username": user})
        else:
            self.reply(404, {"error": "not found"})

    def do_POST(self):
        length = int(self.headers.get("content-length", "0"))
        self.rfile.read(length)
        if self.path == "/token":
            self.reply(200, {"access_token": "dev-token", "token_type": "Bearer", "scope": "openid"})
        else:
            self.reply(404, {"error": "not found"})

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(directory, "address"), "w") as f:
    f.write("127.0.0.1:%d\n" % server.server_address[1])
# The socket listens before the command returns, so whatever runs next can
# reach the provider at once.
pid = os.fork()
if pid:
    with open(os.path.join(directory, "pid"), "w") as f:
        f.write("%d\n" % pid)
    os._exit(0)
os.setsid()
devnull = os.open(os.devnull, os.O_RDWR)
for fd in (0, 1, 2):
    os.dup2(devnull, fd)
server.serve_forever()
