#!/usr/bin/env python3
"""Writes the small seed corpora of fuzz/corpus/<target>/ from the cases
the unit tests use. Run from the repository's top directory; the output is
committed, so this only needs running when a seed is added."""
import os, struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

def put(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)

def cmd(t, text=b""):
    if isinstance(text, str):
        text = text.encode()
    body = bytes([t]) + text
    return struct.pack(">H", 0x8000 | len(body)) + body

def data(b):
    return struct.pack(">H", len(b)) + b

M_NUL, M_ADR, M_PWD, M_FILE, M_OK, M_EOB, M_GOT, M_ERR, M_BSY, M_GET, M_SKIP = range(11)
T = 1700000000
pkt = bytearray(60)
struct.pack_into("<H", pkt, 0, 1)      # origin node
struct.pack_into("<H", pkt, 18, 2)     # version
struct.pack_into("<H", pkt, 20, 5020)  # origin net
struct.pack_into("<H", pkt, 34, 2)     # zone (2.2)
pkt[24] = 0x29
pkt = bytes(pkt)

# Sessions: flags byte, then what the remote sends after the handshake.
one_file = cmd(M_FILE, "0000abcd.pkt %d %d 0" % (len(pkt), T)) + data(pkt) + cmd(M_EOB)
for flags, name in [(0, "answer"), (2, "answer-crypt"), (1, "call"), (3, "call-crypt"),
                    (8 | 16, "answer-nd-nr"), (1 | 8, "call-nd"), (64, "answer-cram")]:
    put("session", name + "-file", bytes([flags]) + one_file)
put("session", "call-files-got", bytes([1 | 32]) +
    cmd(M_GOT, "139c0001.pkt 60 %d" % T) + cmd(M_GOT, "kept.txt 18 %d" % T) +
    cmd(M_GOT, "gone.txt 17 %d" % T) + cmd(M_EOB))
put("session", "answer-files-get-skip", bytes([32]) +
    cmd(M_GET, "kept.txt 18 %d 5" % T) + cmd(M_SKIP, "gone.txt 17 %d" % T) + cmd(M_EOB))
put("session", "answer-resume", bytes([0]) +
    cmd(M_FILE, "big.bin 100 %d -1" % T) + cmd(M_FILE, "big.bin 100 %d 40" % T) +
    data(b"x" * 60) + cmd(M_EOB))
put("session", "answer-nasty-names", bytes([0]) +
    cmd(M_FILE, "..\\x2f..\\x2fetc\\x2fpasswd 4 %d 0" % T) + data(b"root") +
    cmd(M_FILE, "a\\x00b 1 %d 0" % T) + data(b"z") + cmd(M_FILE, "x -5 -1 0") +
    cmd(M_FILE, "y 99999999999999999999 1 0") + cmd(M_EOB))
put("session", "answer-errors", bytes([0]) + cmd(M_ERR, "go away") + cmd(M_BSY, "busy"))
put("session", "raw-answer", bytes([4]) + cmd(M_NUL, "SYS raw") + cmd(M_ADR, "2:5020/1@fidonet") +
    cmd(M_NUL, "OPT NDA CRYPT") + cmd(M_PWD, "secret") + cmd(M_EOB))
put("session", "raw-call", bytes([5]) + cmd(M_NUL, "OPT CRAM-MD5-0123456789abcdef") +
    cmd(M_ADR, "2:5020/1@fidonet 2:5020/2@fidonet") + cmd(M_OK, "secure") + cmd(M_EOB))
put("session", "answer-batches", bytes([32]) + cmd(M_EOB) + cmd(M_FILE, "b.txt 3 %d 0" % T) +
    data(b"abc") + cmd(M_EOB))

# Configuration: main file, include, passwords, split at zero bytes.
example = open(os.path.join(os.path.dirname(ROOT), "..", "examples", "norvd.conf"), "rb").read()
put("config", "example", example)
put("config", "include-passwords",
    b"domain fidonet out 2\naddress 2:5020/9999@fidonet\ninclude inc.conf\npasswords pw.txt\n"
    b"inbound in\n\0"
    b"node 2:5020/1 host.example:24554;other - -nr\nskip all 100 *.zip\n\0"
    b"2:5020/1 secret\n2:5020/2@fidonet md5pass\n")
put("config", "quotes-env", b'sysname "A \\"quoted\\" name" # c\nsysop %HOME%\\x41\nlocation \'x y\'\n')

for n, t in enumerate(["2:100/200.4@fidonet", "2:100/200", "100/200", ".4", "2:100/200@fido",
                       "65535:65535/65535.65535@othernet", "1:2/3.0@Some.Net-x_1", "*"]):
    put("addr_parse", "a%d" % n, t)
for n, t in enumerate(["\x002:5020/1 host.example;127.0.0.1:24555 secret -nr -md",
                       "\x002:5020/2@fido - - i -ip", "\x01* - defpass -nd",
                       "\x002:5020/3 [::1]:24554,host - d -hc"]):
    put("node_line", "n%d" % n, t)
for n, t in enumerate(['\x00word "quoted word" \\"esc\\" # comment', "\x01%HOME% %% %X",
                       "\x02a,b, c ,'d e'", "\x04back\\slash \\x41"]):
    put("get_word", "w%d" % n, t)
for n, t in enumerate(["*.pkt\x00abcd0001.PKT", "[!a-c]?\\*\x00d1*", "*a*b*c*\x00aaabbbccc",
                       "2:5020/*\x002:5020/1.0"]):
    put("mask_match", "m%d" % n, t)
for n, t in enumerate(["\x000", "\x019223372036854775807", "\x00-9223372036854775808",
                       "\x019223372036854775808", "\x04+65535", "\x0465536", "\x0212x", "\x00-",
                       "\x05 5", "\x0a00ff", "\x0bFFFFFFFFFFFFFFFF",
                       "\x00" + "\x05\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00" + "4"]):
    put("parse_decimal", "d%d" % n, t)
for n, t in enumerate(["plain.txt", "with\\x20space\\x2fslash", "bad\\xzz\\\\", "a\\0b\\x00c"]):
    put("str_unescape", "u%d" % n, t)

put("pkthdr", "type22", pkt)
p2 = bytearray(pkt); p2[24] = 0; p2[44] = 1; p2[41] = 1
struct.pack_into("<H", p2, 46, 2); struct.pack_into("<H", p2, 50, 7)
struct.pack_into("<h", p2, 20, -1); struct.pack_into("<H", p2, 38, 5020)
put("pkthdr", "type2plus-point", bytes(p2))
put("pkthdr", "short", pkt[:20])

target = "/tmp/norvd-fuzz-flow/file.pkt"
put("flow", "mixed", "\x00^%s\n#/tmp/x.tic\n~done\n/tmp/keep me\n;comment\n@%s\n" % (target, target))
put("flow", "crlf-long", "\x01%s\r\n%s\n" % (target, "/tmp/" + "l" * 400))
put("flow", "no-newline", "\x00#" + target)

put("status", "ok", "0000abcd.pkt 60 %d\n" % T)
put("status", "space-first", " x 1 1\n")
put("status", "bad-numbers", "name -1 99999999999999999999\n")

put("hold_try", "hold", "\x01%d\n" % (T + 10 ** 9))
put("hold_try", "hold-garbage", "\x01x12")
put("hold_try", "try-record", b"\x00\x01\x00\x02\x00\x05hello")
put("hold_try", "try-short", b"\x02\x01")

# Response lists; %D is the fuzz target's directory of files.
put("srif_response", "predictors-and-bad-lines",
    "=%D/a.zip\n-%D/b.pkt and more words\n\n+%D/sub/c.txt\r\n!%D/a.zip\n%D/a.zip\n"
    "+relative/c.zip\n+%D/sub\n+%D/missing.zip\n+\n+" + "x" * 300 + "\n+%D/a.zip\n")
put("srif_response", "links-and-odd-names",
    "+%D/link\n=%D/dirlink/c.txt\n-%D/dangling\n+%D/dirlink\n+%D/empty\n+%D/with space\n"
    "+%D/../files/a.zip\n+C:\\dos\\path.zip\n+\\\\server\\share\n")
put("srif_response", "no-final-newline", "+%D/b.pkt")
put("srif_response", "relative-names", "+C:a.zip\n=\\a.zip\n-a.zip\n+./b.pkt\n")

# Proxy replies: the mode byte, then the server's bytes.
OK_HEAD = b"HTTP/1.0 200 Connection established\r\n\r\n"
V5_DONE = b"\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"
for name, m, reply in [
        ("http-open", 0, OK_HEAD + b"TAIL"),
        ("http-auth-lf-only", 1, b"HTTP/1.1 200\nVia: x\n\nTAIL"),
        ("http-407", 0, b"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"),
        ("http-malformed", 0, b"SSH-2.0 200 \x1b[0m\r\n\r\n"),
        ("http-truncated", 0, b"HTTP/1.0 200 OK\r\n"),
        ("http-long", 0, b"HTTP/1.0 200 OK\r\n" + b"x" * 1100),
        ("socks4-granted", 2, b"\x00\x5a\x00\x00\x00\x00\x00\x00TAIL"),
        ("socks4-rejected", 2, b"\x00\x5b\x00\x00\x00\x00\x00\x00"),
        ("socks4-bad-version", 2, b"\x04\x5a\x00\x00\x00\x00\x00\x00"),
        ("socks5-open", 3, b"\x05\x00" + V5_DONE + b"TAIL"),
        ("socks5-name-reply", 3, b"\x05\x00\x05\x00\x00\x03\x14" + b"n" * 20 + b"\x04\x38TAIL"),
        ("socks5-ipv6-reply", 3, b"\x05\x00\x05\x00\x00\x04" + b"\x00" * 18 + b"TAIL"),
        ("socks5-refused", 3, b"\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"),
        ("socks5-unknown-type", 3, b"\x05\x00\x05\x00\x00\x07\x00\x00\x00\x00\x00\x00"),
        ("socks5-no-method", 3, b"\x05\xff"),
        ("socks5-user-only", 4, b"\x05\x01" + V5_DONE),
        ("socks5-login", 5, b"\x05\x02\x01\x00" + V5_DONE + b"TAIL"),
        ("socks5-login-refused", 5, b"\x05\x02\x01\x01"),
        ("socks5-login-chosen-away", 5, b"\x05\x00" + V5_DONE),
        ("chain-socks4", 6, OK_HEAD + b"\x00\x5a\x00\x00\x00\x00\x00\x00TAIL"),
        ("chain-socks5-login", 7, OK_HEAD + b"\x05\x02\x01\x00" + V5_DONE + b"TAIL"),
        ("chain-refused", 7, b"HTTP/1.0 403 Forbidden\r\n\r\n")]:
    put("proxy_reply", name, bytes([m]) + reply)
