#!/usr/bin/python3
"""A Shadowsocks server for the stream construction, for tests.

Its ciphers are python3-cryptography's, so a tunnel through it checks ours
against another implementation, also for the methods ss-server does not
speak.  It connects only to loopback targets: any other address (or a garbled
one, as a wrong password gives) closes the connection.

usage: ss_stream_server.py METHOD PASSWORD PORT   (listens on 127.0.0.1:PORT)
       ss_stream_server.py --decrypt METHOD PASSWORD HEX
           prints, in hex, what a client's bytes (IV first) decrypt to
"""

import hashlib
import ipaddress
import os
import socket
import sys
import threading
import warnings

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# Blowfish, CAST5 and single DES are old; that is the point here.
warnings.filterwarnings("ignore")


def _cfb(algorithm):
    return lambda key, iv, encrypt: _block(algorithm(key), modes.CFB(iv), encrypt)


def _ctr(key, iv, encrypt):
    return _block(algorithms.AES(key), modes.CTR(iv), encrypt)


def _block(algorithm, mode, encrypt):
    cipher = Cipher(algorithm, mode)
    return cipher.encryptor() if encrypt else cipher.decryptor()


def _chacha20_ietf(key, iv, _encrypt):
    # OpenSSL's form: 32-bit little-endian block counter 0, then the nonce.
    return Cipher(algorithms.ChaCha20(key, b"\0" * 4 + iv), mode=None).encryptor()


def _rc4_md5(key, iv, _encrypt):
    return Cipher(algorithms.ARC4(hashlib.md5(key + iv).digest()), mode=None).encryptor()


# name: (key length, IV length, cipher maker)
METHODS = {
    "aes-128-cfb": (16, 16, _cfb(algorithms.AES)),
    "aes-192-cfb": (24, 16, _cfb(algorithms.AES)),
    "aes-256-cfb": (32, 16, _cfb(algorithms.AES)),
    "aes-128-ctr": (16, 16, _ctr),
    "aes-192-ctr": (24, 16, _ctr),
    "aes-256-ctr": (32, 16, _ctr),
    "bf-cfb": (16, 8, _cfb(algorithms.Blowfish)),
    "cast5-cfb": (16, 8, _cfb(algorithms.CAST5)),
    # TripleDES with one 8-byte key is single DES; CFB here feeds back the
    # whole 64-bit block.
    "des-cfb": (8, 8, _cfb(algorithms.TripleDES)),
    "chacha20-ietf": (32, 12, _chacha20_ietf),
    "rc4-md5": (16, 16, _rc4_md5),
    "rc4-md5-6": (16, 6, _rc4_md5),
}


def bytes_to_key(password, length):
    key, last = b"", b""
    while len(key) < length:
        last = hashlib.md5(last + password).digest()
        key += last
    return key[:length]


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            raise EOFError
        data += piece
    return data


class Decrypting:
    """The client's direction: its IV first, then bytes through the cipher."""

    def __init__(self, sock, method, key):
        self.sock = sock
        _, iv_length, make = METHODS[method]
        iv = recv_exact(sock, iv_length)
        self.cipher = make(key, iv, False)

    def exact(self, n):
        return self.cipher.update(recv_exact(self.sock, n))

    def some(self):
        data = self.sock.recv(65536)
        return self.cipher.update(data) if data else b""


def read_target(stream):
    kind = stream.exact(1)[0]
    if kind == 1:
        host = str(ipaddress.IPv4Address(stream.exact(4)))
    elif kind == 4:
        host = str(ipaddress.IPv6Address(stream.exact(16)))
    elif kind == 3:
        name = stream.exact(stream.exact(1)[0])
        host = name.decode("ascii")
        if host != "localhost":
            raise ValueError("name target")
    else:
        raise ValueError("address type %d" % kind)
    port = int.from_bytes(stream.exact(2), "big")
    if host != "localhost" and not ipaddress.ip_address(host).is_loopback:
        raise ValueError("not loopback: " + host)
    return host, port


def pump_up(stream, target):
    try:
        while True:
            data = stream.some()
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    try:
        target.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def pump_down(target, client, method, key):
    _, iv_length, make = METHODS[method]
    iv = os.urandom(iv_length)
    cipher = make(key, iv, True)
    try:
        client.sendall(iv)
        while True:
            data = target.recv(65536)
            if not data:
                break
            client.sendall(cipher.update(data))
    except OSError:
        pass
    try:
        client.shutdown(socket.SHUT_WR)
    except OSError:
        pass


# A wrong password can decrypt to a name longer than the bytes sent; a real
# server would wait for them until its own time limit, this one not as long.
HEADER_SECONDS = 5


def serve(client, method, key):
    target = None
    try:
        client.settimeout(HEADER_SECONDS)
        stream = Decrypting(client, method, key)
        host, port = read_target(stream)
        client.settimeout(None)
        target = socket.create_connection((host, port))
        target.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        down = threading.Thread(target=pump_down, args=(target, client, method, key), daemon=True)
        down.start()
        pump_up(stream, target)
        down.join()
    except (EOFError, ValueError, OSError, UnicodeDecodeError):
        pass
    finally:
        for s in (target, client):
            if s is not None:
                s.close()


def decrypt(method, password, wire_hex):
    key_length, iv_length, make = METHODS[method]
    wire = bytes.fromhex(wire_hex)
    cipher = make(bytes_to_key(password, key_length), wire[:iv_length], False)
    print(cipher.update(wire[iv_length:]).hex())


def main():
    if sys.argv[1] == "--decrypt":
        decrypt(sys.argv[2], sys.argv[3].encode(), sys.argv[4])
        return
    method, password, port = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
    key = bytes_to_key(password, METHODS[method][0])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    while True:
        client, _ = listener.accept()
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(client, method, key), daemon=True).start()


if __name__ == "__main__":
    main()
