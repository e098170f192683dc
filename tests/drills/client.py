#!/usr/bin/python3
"""A client of the drills that goes away on purpose: sends one POST to the
service on loopback, reads the answer until it has BYTES bytes or SECONDS
have passed, then closes. With --rst the close is abortive (RST, as a
killed client's kernel sends when unread data is pending); without it, an
orderly close (FIN). Prints the number of answer bytes read.

  client.py PORT PATH BODY_FILE [--bytes N] [--seconds S] [--rst]
"""
import argparse
import socket
import struct
import time

p = argparse.ArgumentParser()
p.add_argument("port", type=int)
p.add_argument("path")
p.add_argument("body_file")
p.add_argument("--bytes", type=int, default=-1)
p.add_argument("--seconds", type=float, default=30.0)
p.add_argument("--rst", action="store_true")
a = p.parse_args()

body = open(a.body_file, "rb").read()
s = socket.create_connection(("127.0.0.1", a.port))
s.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
          b"Content-Length: %d\r\n\r\n" % (a.path.encode(), len(body)) + body)
got = 0
end = time.monotonic() + a.seconds
while a.bytes < 0 or got < a.bytes:
    left = end - time.monotonic()
    if left <= 0:
        break
    s.settimeout(left)
    try:
        want = 65536 if a.bytes < 0 else min(65536, a.bytes - got)
        chunk = s.recv(want)
    except socket.timeout:
        break
    if not chunk:
        break
    got += len(chunk)
if a.rst:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
s.close()
print(got)
