#!/usr/bin/env python3
"""Opens N keep-alive connections, sends one request on each, reads its
answer, then holds them all open until stdin closes."""
import selectors
import socket
import sys

port, count = int(sys.argv[1]), int(sys.argv[2])
req = b"GET /checkJob/a/b/c HTTP/1.1\r\nHost: x\r\n\r\n"
socks = []
sel = selectors.DefaultSelector()
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
    socks.append(s)
    # Keep the backlog short: drain answers as we go.
    if i % 500 == 499:
        for key, _ in sel.select(timeout=0):
            if b"\r\n\r\n" in key.fileobj.recv(4096):
                sel.unregister(key.fileobj)
while sel.get_map():
    for key, _ in sel.select(timeout=10):
        if b"\r\n\r\n" in key.fileobj.recv(4096):
            sel.unregister(key.fileobj)
print("ready", flush=True)
sys.stdin.read()
