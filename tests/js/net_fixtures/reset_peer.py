# Connects to the port given, reads one chunk of what the server sends, then leaves with a
# reset (SO_LINGER 0) while the server still has most of its data queued.
import socket
import struct
import sys

s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.recv(65536)
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
s.close()
