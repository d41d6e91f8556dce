#!/usr/bin/env python3
"""Sends a real TLS ClientHello for NAME to HOST:PORT, split as a client trying to hide its name
would split it, and says what came back: "answered" (the server's hello), "reset", "closed" or
"timeout", with the seconds it took.

    hello-client.py HOST PORT NAME MODE
MODE: whole (one write), bytes (one byte a segment), records (the hello over two TLS records,
each sent in a segment of its own).
"""
import socket
import ssl
import sys
import time


def client_hello(name):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname=name)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def two_records(hello):
    # One handshake record: type, version, length, fragment. The fragment goes over two.
    fragment = hello[5:]
    half = len(fragment) // 2
    header = hello[:3]
    return [header + len(part).to_bytes(2, "big") + part
            for part in (fragment[:half], fragment[half:])]


def main():
    host, port, name, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    hello = client_hello(name)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    connection = socket.socket(family, socket.SOCK_STREAM)
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    connection.settimeout(10)
    connection.connect((host, port))
    start = time.monotonic()
    outcome = "timeout"
    try:
        if mode == "whole":
            pieces = [hello]
        elif mode == "bytes":
            pieces = [hello[i:i + 1] for i in range(len(hello))]
        elif mode == "records":
            pieces = two_records(hello)
        else:
            raise SystemExit("unknown mode " + mode)
        for piece in pieces:
            connection.sendall(piece)
            if mode != "whole":
                time.sleep(0.002)  # each piece in a segment of its own
        answer = connection.recv(5)
        outcome = "answered" if answer[:1] == b"\x16" else "closed"
    except ConnectionResetError:
        outcome = "reset"
    except BrokenPipeError:
        outcome = "reset"
    except socket.timeout:
        outcome = "timeout"
    print(f"{outcome} {time.monotonic() - start:.3f}")


main()
