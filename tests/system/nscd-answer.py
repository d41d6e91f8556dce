#!/usr/bin/env python3
# nscd-answer.py ADDRESS READY: a name-service cache daemon of the owner's on /var/run/nscd/socket,
# which the C library asks before any source of nsswitch.conf: every getaddrinfo request
# (GETAI) is answered with the IPv4 ADDRESS, every other request (such as the one for a mapped
# database) by closing the connection. READY is created once the server listens.
import os
import socket
import struct
import sys

GETAI = 14
VERSION = 2
address, ready = socket.inet_aton(sys.argv[1]), sys.argv[2]
path = "/var/run/nscd/socket"
os.makedirs(os.path.dirname(path), exist_ok=True)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
os.chmod(path, 0o666)
server.listen(16)
open(ready, "w").close()
while True:
    connection, _ = server.accept()
    with connection:
        header = connection.recv(12, socket.MSG_WAITALL)
        if len(header) < 12:
            continue
        _, request, key_length = struct.unpack("<iii", header)
        connection.recv(key_length, socket.MSG_WAITALL)
        if request != GETAI:
            continue
        # version, found, number of addresses, their length, the canonical name's length, error
        connection.sendall(struct.pack("<iiiiii", VERSION, 1, 1, 4, 0, 0) + address +
                           bytes([socket.AF_INET]))
