#!/usr/bin/env python3
# dns-answer.py ANSWERS READY: a DNS server for the tests on 127.0.0.53, UDP port 53. ANSWERS holds
# lines "NAME ADDRESS..." and is read for every query: an A query for NAME is answered with its
# IPv4 addresses, any other query with no records. READY is created once the server listens.
import socket
import sys

answers, ready = sys.argv[1], sys.argv[2]
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.53", 53))
open(ready, "w").close()
while True:
    query, peer = server.recvfrom(4096)
    if len(query) < 17:
        continue
    at, labels = 12, []
    while at < len(query) and query[at] != 0:
        length = query[at]
        labels.append(query[at + 1 : at + 1 + length].decode("ascii", "replace").lower())
        at += 1 + length
    question_end = at + 5
    query_type = int.from_bytes(query[at + 1 : at + 3], "big")
    addresses = []
    with open(answers) as lines:
        for line in lines:
            words = line.split()
            if words and words[0] == ".".join(labels):
                addresses = [word for word in words[1:] if ":" not in word]
    records = b""
    if query_type == 1:
        for address in addresses:
            records += b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton(address)
    count = len(records) // 16
    header = query[:2] + b"\x81\x80\x00\x01" + count.to_bytes(2, "big") + b"\x00\x00\x00\x00"
    server.sendto(header + query[12:question_end] + records, peer)
