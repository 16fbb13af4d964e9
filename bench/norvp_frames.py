"""norvp block framing for the bench scripts: commands, data blocks and a
block reader over a socket."""

M_NUL, M_ADR, M_PWD, M_FILE, M_OK, M_EOB, M_GOT = 0, 1, 2, 3, 4, 5, 6


def command(kind, text):
    body = bytes([kind]) + text.encode()
    return bytes([0x80 | (len(body) >> 8), len(body) & 0xFF]) + body


def data(payload):
    return bytes([len(payload) >> 8, len(payload) & 0xFF]) + payload


def read_block(sock, buf):
    while len(buf) < 2 or len(buf) < 2 + (((buf[0] & 0x7F) << 8) | buf[1]):
        chunk = sock.recv(65536)
        if not chunk:
            return None
        buf += chunk
    size = ((buf[0] & 0x7F) << 8) | buf[1]
    is_cmd = bool(buf[0] & 0x80)
    body = bytes(buf[2:2 + size])
    del buf[:2 + size]
    return is_cmd, body
