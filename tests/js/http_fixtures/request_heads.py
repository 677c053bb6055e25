# The request heads a peer reads off one connection, as they come.


def request_heads(f):
    """Yields (method, target, Content-Length) for each request head read from file `f`."""
    while True:
        line = f.readline()
        if not line:
            return
        method, target, _ = line.decode("latin1").split(" ", 2)
        length = 0
        while True:
            h = f.readline()
            if h in (b"\r\n", b""):
                break
            name, _, value = h.decode("latin1").partition(":")
            if name.lower() == "content-length":
                length = int(value)
        yield method, target, length
