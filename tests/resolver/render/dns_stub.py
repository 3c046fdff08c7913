#!/usr/bin/env python3
"""A name server on 127.0.0.53:53 whose answer for every name changes between lookups: A
queries are answered 127.0.0.2, 127.0.0.1, 127.0.0.2, ... (a rebinding name); AAAA queries get
no address. Prints "ready" once it listens."""
import socket
import struct
import sys

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.53", 53))
print("ready", flush=True)
answers = [bytes([127, 0, 0, 2]), bytes([127, 0, 0, 1])]
count = 0
while True:
    query, peer = sock.recvfrom(512)
    if len(query) < 12:
        continue
    # The question: names end at a zero byte, then type and class.
    end = query.index(b"\0", 12) + 5
    qtype = struct.unpack("!H", query[end - 4:end - 2])[0]
    header = query[:2] + b"\x81\x80" + query[4:6] + struct.pack("!HHH", 1 if qtype == 1 else 0, 0, 0)
    reply = header + query[12:end]
    if qtype == 1:
        reply += b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 0, 4) + answers[count % 2]
        count += 1
    sock.sendto(reply, peer)
