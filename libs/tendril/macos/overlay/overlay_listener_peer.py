#!/usr/bin/env python3
"""One connection of an overlay process, played for the overlay client's tests.

usage: overlay_listener_peer.py SOCKET REPLY DELAY_MS

Listens at SOCKET (mode 0600), prints "ready", takes one connection and keeps what it carried
in SOCKET.got, then waits DELAY_MS and sends REPLY, one byte given in hex, or closes without a
byte for "none".
"""

import os
import socket
import sys
import time


def main():
    path, reply, delay_ms = sys.argv[1], sys.argv[2], int(sys.argv[3])
    for stale in (path, path + ".got"):
        if os.path.lexists(stale):
            os.unlink(stale)
    os.umask(0o177)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    print("ready", flush=True)
    conn, _ = listener.accept()
    conn.settimeout(10)
    data = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    with open(path + ".got.new", "wb") as out:
        out.write(data)
    os.replace(path + ".got.new", path + ".got")
    time.sleep(delay_ms / 1000)
    if reply != "none":
        try:
            conn.sendall(bytes([int(reply, 16)]))
        except OSError:
            pass  # the client gave up waiting
    conn.close()
    listener.close()
    os.unlink(path)


if __name__ == "__main__":
    main()
