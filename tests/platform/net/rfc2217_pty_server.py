"""Runs python3-serial's example RFC 2217 server on a pseudo-terminal, for the network port tests.

    rfc2217_pty_server.py EXAMPLE DEVICE

A pseudo-terminal has no modem lines: the example's DTR and RTS calls and its modem line poll
would fail there and end each connection, so they do nothing here. It listens on 127.0.0.1 on a
port of the kernel's choice and prints "listening on PORT" once it does.
"""
import runpy
import socket
import sys

import serial.serialposix as posix

posix.Serial._update_dtr_state = posix.Serial._update_rts_state = lambda self: None
for line in ("cts", "dsr", "ri", "cd"):
    setattr(posix.Serial, line, property(lambda self: False))

_bind, _listen = socket.socket.bind, socket.socket.listen
socket.socket.bind = lambda self, address: _bind(self, ("127.0.0.1", 0))


def listen(self, *args):
    _listen(self, *args)
    print("listening on", self.getsockname()[1], flush=True)


socket.socket.listen = listen
example, device = sys.argv[1:3]
sys.argv = [example, device]
runpy.run_path(example, run_name="__main__")
