#!/usr/bin/env python3
"""Writes the seed corpora under tests/fuzz/corpus/: valid and near-valid
inputs taken from the unit tests' cases, in each target's input layout (see
the comment at the top of each *_fuzz.cpp).  Run again after changing a
layout; libFuzzer grows its own corpus from these in a scratch directory."""

import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def h(text):
    return bytes.fromhex(text)


def server_url():
    a = "ss://aes-256-gcm:pw@192.0.2.1:8388"
    b = "ss://dummy@192.0.2.2:8388"
    lines = {
        "plain": "ss://aes-256-gcm:s3cret@example.com:8388",
        "method-only": "ss://aes-256-gcm@example.com:8388",
        "base64": "ss://YWVzLTI1Ni1nY206czNjcmV0@example.com:8388",
        "base64-padded": "ss://YWVzLTEyOC1nY206czNjcmV0IQ==@example.com:8388",
        "base64-escaped": "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzM2NyZXQ+Pj4%2F@example.com:8388",
        "at-in-password": "ss://aes-256-gcm:s3:cr@et@@example.com:8388",
        "escapes": "ss://aes-256-gcm:s3%40cr%2Fet@ex%2Dample.com:8388",
        "path-query-fragment": "ss://aes-256-gcm:s3cret@example.com:8388/?plugin=obfs-local#Tokyo 1",
        "ipv6": "ss://aes-256-gcm:s3cret@[2001:db8::1]:8388",
        "ipv6-no-port": "ss://aes-256-gcm:s3cret@[2001:db8::1]",
        "no-userinfo": "ss://example.com:8388",
        "slash-in-password": "ss://aes-256-gcm:ab/s3cret@example.com:8388",
        "bad-escape": "ss://aes-256-gcm:s3cret%zz@example.com",
        "control": "ss://aes-256-gcm:s3cret\x1f@example.com\x7f",
        "stream-method": "ss://rc4-md5:s3cret@127.0.0.1:8388",
        "idn": "ss://chacha20-ietf-poly1305:pw@b\u00fccher.example:443",
    }
    for name, line in lines.items():
        write("server_url", name, line)
    write("server_url", "list", a + "\n  " + a + "\nSS://dummy@192.0.2.3:8388\n" + b + "\r\n\n" + a)
    write("server_url", "list-unicode-space", a + "\u00a0\n" + a + " \u3000\t\u200a\r\n" + a + "\u0085")
    write("server_url", "list-comments", "# servers\nhttp://192.0.2.1/\n\tss://dummy@192.0.2.3\nss://")


def proxy_url():
    texts = {
        "full": "proxy.example:1080:alice:secret",
        "blanks": " h : 1 : u : p ",
        "colons": ":::",
        "empty-port": "h::u:p",
        "percent": "%41:1080:%42:%43",
        "three-parts": "h:1080:u",
        "five-parts": "h:1080:u:pa:ss",
        "ipv6-bare": "::1:1080:u:p",
        "bracketed": "[::1]:8080",
        "bracket-host": "[h]:80",
        "name-port": "example.com:80",
        "ipv6-port": "[2001:db8::1]:443",
        "mapped": "[::ffff:192.0.2.1]:80",
        "empty-host": ":80",
        "port-letter": "127.0.0.1:x",
        "zone": "[fe80::1%eth0]:80",
        "big-port": "h:99999",
        "leading-zero": "h:0080",
    }
    for name, text in texts.items():
        write("proxy_url", name, text)


def socks5_client():
    ok = "05000001" "00000000" "0000"
    request_dest = b"example.com:80"

    def seed(flags, replies_hex, dest=request_dest):
        return bytes([flags, len(dest)]) + dest + h(replies_hex)

    cases = {
        "no-auth": seed(0, "0500" + ok + "6869"),
        "user-pass": seed(0, "0502" "0100" + ok + "6869"),
        "long-user": seed(2, "0502" "0100" + ok + "6869"),
        "empty-user": seed(1, "0502"),
        "bound-name": seed(0, "0500" "05000003" "03" + b"abc".hex() + "1f90" "6869"),
        "bound-ipv6": seed(0, "0500" "05000004" + "00" * 15 + "01" "1f90" "6869"),
        "ipv6-destination": seed(0, "0500" + ok, b"[2001:db8::1]:443"),
        "empty-name": seed(0, "0500" + ok, b":80"),
        "one-byte-reads": seed(1 << 2, "0502" "0100" + ok + "6869"),
        "refused": seed(0, "0500" "05050001"),
        "auth-failed": seed(0, "0502" "0101"),
        "reserved": seed(0, "0500" "05000101"),
        "dial-fails": seed(0x40, ""),
        "port-zero": seed(0, "0500" + ok, b"example.com:0"),
    }
    for name, data in cases.items():
        write("socks5_client", name, data)


def socks5_server():
    greeting = "050100"
    connect_name = "050100030b" + b"example.com".hex() + "01bb"

    # mode: bits 0-1 how the dial ends, 2-3 the upstream's kind (bare, AEAD,
    # stream method), 4-7 its read piece; then the client's write piece.
    def seed(mode, upstream, client_hex, client_piece=0):
        return bytes([mode, client_piece, len(upstream)]) + upstream + h(client_hex)

    cases = {
        "empty": seed(0, b"", ""),
        "socks4": seed(0, b"", "04010050" "7f000001" "00"),
        "no-acceptable-method": seed(0, b"", "050102"),
        "two-methods": seed(0, b"", "05020200"),
        "connect-name-refused": seed(0, b"dial tcp 127.0.0.1:9: connect: connection refused", greeting + connect_name),
        "connect-ipv4-unreachable": seed(0, b"dial tcp: connect: network is unreachable",
                                         greeting + "05010001" "c000020a" "01bb"),
        "connect-ipv6": seed(0, b"", greeting + "05010004" "20010db8" + "00" * 11 + "01" "01bb"),
        "no-connection": seed(1, b"", greeting + connect_name),
        "relay": seed(2, b"response", greeting + connect_name + b"hello world".hex()),
        "relay-small-pieces": seed(2 | (1 << 4), b"bye", greeting + connect_name + b"still here".hex(), 1),
        # More than the service's read buffer behind the request, in two writes.
        "relay-past-the-buffer": seed(2, b"ok", greeting + connect_name + (bytes(range(256)) * 20).hex(), 3),
        "relay-aead-tunnel": seed(2 | (1 << 2), b"from the tunnel", greeting + connect_name + b"hello world".hex()),
        "relay-aead-tunnel-pieces": seed(2 | (1 << 2) | (2 << 4), b"from the tunnel",
                                         greeting + connect_name + (bytes(range(256)) * 20).hex(), 3),
        "relay-stream-tunnel": seed(2 | (2 << 2), b"from the tunnel", greeting + connect_name + b"hello world".hex(), 2),
        "bind": seed(0, b"", greeting + "05020001" "c000020a" "01bb"),
        "udp-associate": seed(0, b"", greeting + "05030001" "c000020a" "01bb"),
        "command-9": seed(0, b"", greeting + "05090001" "c000020a" "01bb"),
        "address-type-2": seed(0, b"", greeting + "05010002" "00000000" "0000"),
        "empty-name": seed(2, b"", greeting + "0501000300" "01bb"),
        "braces-in-failure": seed(0, b"text with {braces} and 100%", greeting + connect_name),
    }
    for name, data in cases.items():
        write("socks5_server", name, data)


def aead():
    # Garbage: any bytes after the head; one seed per method.
    for m in range(3):
        write("aead", f"garbage-{m}", bytes([m, 0]) + bytes(range(64)))

    def record(payload, declared=None, made_up=False):
        if declared is None:
            declared = len(payload)
        flags = 1 if made_up else 0
        return bytes([flags]) + struct.pack(">H", declared) + (b"" if made_up else payload)

    def sealed(method, piece, buffer, records, flip=0, flip_at=0):
        return bytes([method | 4 | (piece << 3), buffer, flip]) + struct.pack(">H", flip_at) + b"".join(records)

    write("aead", "sealed-hello", sealed(0, 0, 0, [record(b"hello"), record(b" world")]))
    write("aead", "sealed-one-byte-reads", sealed(1, 1, 1, [record(b"hello"), record(b""), record(b"world")]))
    write("aead", "sealed-large-chunks", sealed(2, 9, 10, [record(b"", 0x3FFF, True), record(b"", 0x3000, True),
                                                           record(b"tail")]))
    write("aead", "sealed-top-bits", sealed(0, 3, 4, [record(b"abc", 0xC003)]))
    write("aead", "sealed-short-payload", sealed(0, 0, 0, [record(b"abc", 10)]))
    # Second byte bit 6: reads through the read view and writes into the
    # write space by turns.
    write("aead", "sealed-in-place", sealed(0, 3, 0x40 | 4, [record(b"hello"), record(b"", 0x3FFF, True),
                                                            record(b"world")]))
    write("aead", "sealed-flip", sealed(1, 0, 0, [record(b"hello"), record(b"world")], flip=0x13, flip_at=60))


def stream_cipher():
    # 14 stream methods, in the order of the method table.
    for m in range(14):
        write("stream_cipher", f"sealed-{m}", bytes([m, 1, 0, 0]) + b"hello world, hello stream" * 3)
        write("stream_cipher", f"pieces-{m}", bytes([m, 1 | (2 << 1), 4, 3]) + bytes(range(200)))
    write("stream_cipher", "sealed-in-place", bytes([0, 1 | (4 << 1), 0x40 | 3, 7]) + bytes(range(256)) * 4)
    write("stream_cipher", "garbage", bytes([0, 0, 0, 0]) + bytes(range(40)))
    write("stream_cipher", "short-iv", bytes([3, 0, 0, 0]) + b"abc")


def main():
    for make in (server_url, proxy_url, socks5_client, socks5_server, aead, stream_cipher):
        make()
    return 0


if __name__ == "__main__":
    sys.exit(main())
