#!/usr/bin/python3
"""Peers that keep the service busy, on loopback only.

server PORT_FILE COUNT_FILE: a Shadowsocks server that takes every
  connection and never answers; writes its port, then the number of
  connections that sent it something.
clients IDLE DIALING: IDLE clients that connect to 127.0.0.1:8000 and say
  nothing, and DIALING ones that ask for a CONNECT to a name; all are held
  open until the process is killed.
"""
import socket
import sys
import threading
import time


def serve(port_file, count_file):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    with open(port_file, "w") as f:
        f.write(str(listener.getsockname()[1]))
    count = 0
    lock = threading.Lock()
    held = []

    def hold(conn):
        nonlocal count
        if conn.recv(4096):
            with lock:
                count += 1
                with open(count_file, "w") as f:
                    f.write(str(count))
        while conn.recv(4096):
            pass

    while True:
        conn, _ = listener.accept()
        held.append(conn)
        threading.Thread(target=hold, args=(conn,), daemon=True).start()


def clients(idle, dialing):
    held = []
    for _ in range(idle):
        held.append(socket.create_connection(("127.0.0.1", 8000)))
    name = b"example.com"
    request = b"\x05\x01\x00" + b"\x05\x01\x00\x03" + bytes([len(name)]) + name + b"\x01\xbb"
    for _ in range(dialing):
        s = socket.create_connection(("127.0.0.1", 8000))
        s.sendall(request)
        held.append(s)
    while True:
        time.sleep(60)


if __name__ == "__main__":
    if sys.argv[1] == "server":
        serve(sys.argv[2], sys.argv[3])
    else:
        clients(int(sys.argv[2]), int(sys.argv[3]))
