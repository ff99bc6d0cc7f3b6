#!/usr/bin/env python3
"""A DNS server for tests, on UDP (127.0.0.1:53 unless told otherwise).

fast1.test: A queries get 127.0.0.1 at once, other types an empty NOERROR.
slow1.test: never answered, as a dead provider's server.
Anything else: NXDOMAIN.

Prints "ready" once it listens.  Usage: dns_responder.py [ADDRESS [PORT]]
"""

import socket
import struct
import sys

TYPE_A = 1
CLASS_IN = 1
NOERROR, NXDOMAIN = 0, 3

FAST = "fast1.test"
SLOW = "slow1.test"


def question(message):
    """The name, type and where the question ends; None when malformed."""
    if len(message) < 12 or struct.unpack("!H", message[4:6])[0] != 1:
        return None
    labels, at = [], 12
    while True:
        if at >= len(message):
            return None
        length = message[at]
        at += 1
        if length == 0:
            break
        if length & 0xC0 or at + length > len(message):
            return None
        labels.append(message[at:at + length].decode("ascii", "replace").lower())
        at += length
    if at + 4 > len(message):
        return None
    qtype, _ = struct.unpack("!HH", message[at:at + 4])
    return ".".join(labels), qtype, at + 4


def reply(message, end, rcode, answers):
    """The query's id and question with `answers` (type, bytes), names by pointer."""
    flags = struct.unpack("!H", message[2:4])[0]
    # QR, AA, the query's RD, RA.
    out = 0x8000 | 0x0400 | (flags & 0x0100) | 0x0080 | rcode
    head = message[0:2] + struct.pack("!HHHHH", out, 1, len(answers), 0, 0)
    records = b"".join(struct.pack("!HHHIH", 0xC00C, kind, CLASS_IN, 60, len(data)) + data for kind, data in answers)
    return head + message[12:end] + records


def main():
    address = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 53
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((address, port))
    print("ready", flush=True)
    while True:
        message, peer = server.recvfrom(4096)
        asked = question(message)
        if asked is None:
            continue
        name, qtype, end = asked
        if name == SLOW:
            continue
        if name == FAST:
            answers = [(TYPE_A, socket.inet_aton("127.0.0.1"))] if qtype == TYPE_A else []
            server.sendto(reply(message, end, NOERROR, answers), peer)
        else:
            server.sendto(reply(message, end, NXDOMAIN, []), peer)


if __name__ == "__main__":
    main()
