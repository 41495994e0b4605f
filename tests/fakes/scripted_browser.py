#!/usr/bin/python3
"""A stand-in for the user's web browser, for tests only.

    scripted_browser.py URL

Follows redirects from URL (trusting the test authority named by
NUPI_TEST_CA_FILE). When a redirect leads to the loopback listener
(http://127.0.0.1:PORT/...), it first opens an idle connection to it and
asks for "/favicon.ico", as browsers do, then sends the return request
exactly as given and reads the whole answer.

Writes one JSON line per step to the file named by SCRIPTED_BROWSER_LOG:
  {"opened": URL}
  {"get": URL, "status": N}                   each fetched page
  {"favicon": ANSWER}                         the listener's answer to the icon
  {"callback": URL, "answer": ANSWER}         the listener's answer, raw text
  {"error": TEXT}
"""

import http.client
import json
import os
import socket
import ssl
import sys
import urllib.parse


def log(entry):
    path = os.environ.get("SCRIPTED_BROWSER_LOG")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def raw_get(host, port, target, timeout=15):
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n\r\n".encode("utf-8"))
        out = b""
        while True:
            block = s.recv(65536)
            if not block:
                break
            out += block
    return out.decode("utf-8", "replace")


def context():
    ctx = ssl.create_default_context()
    ca = os.environ.get("NUPI_TEST_CA_FILE")
    if ca:
        ctx.load_verify_locations(ca)
    return ctx


def fetch(url):
    parts = urllib.parse.urlsplit(url)
    target = parts.path or "/"
    if parts.query:
        target += "?" + parts.query
    if parts.scheme == "https":
        conn = http.client.HTTPSConnection(parts.hostname, parts.port or 443, context=context(), timeout=15)
    else:
        conn = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=15)
    conn.request("GET", target)
    answer = conn.getresponse()
    answer.read()
    conn.close()
    return answer.status, answer.getheader("location")


def follow(url):
    for _ in range(10):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme == "http" and parts.hostname == "127.0.0.1" and 53170 <= (parts.port or 0) <= 53174:
            idle = socket.create_connection((parts.hostname, parts.port), timeout=15)
            try:
                log({"favicon": raw_get(parts.hostname, parts.port, "/favicon.ico")})
                target = parts.path + ("?" + parts.query if parts.query else "")
                log({"callback": url, "answer": raw_get(parts.hostname, parts.port, target)})
            finally:
                idle.close()
            return
        status, location = fetch(url)
        log({"get": url, "status": status})
        if status not in (301, 302, 303, 307, 308) or not location:
            return
        url = urllib.parse.urljoin(url, location)
    log({"error": "too many redirects"})


def main():
    url = sys.argv[1]
    log({"opened": url})
    try:
        follow(url)
    except Exception as e:  # noqa: BLE001 - every failure goes to the log
        log({"error": str(e)})
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
