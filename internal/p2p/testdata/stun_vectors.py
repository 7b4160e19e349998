#!/usr/bin/python3
"""Decoder vectors for STUN Binding responses and probe tags, written apart
from the C++ code, from the protocol's rules alone:

- header: type (2), length (2), cookie 0x2112A442, 12-byte transaction id;
- attributes: type (2), length (2), value, filler to a multiple of 4;
- MAPPED-ADDRESS 0x0001 plain; XOR-MAPPED-ADDRESS 0x0020 with the port
  XORed with 0x2112 and the address with the cookie (and, for IPv6, the
  transaction id after it);
- FINGERPRINT 0x8028: CRC-32 of the message up to the attribute, XORed with
  0x5354554E, the header length counting the fingerprint;
- the XOR form wins over the plain one; of repeated attributes the last
  parsable one counts.

Prints one JSON object: {"stun": [...], "probes": [...]}.
"""

import hashlib
import hmac
import ipaddress
import json
import struct
import zlib

COOKIE = 0x2112A442


def tx_of(n):
    return bytes((n * 7 + i * 13) & 0xFF for i in range(12))


def address_value(ip, port, xor, tx, family=None):
    addr = ipaddress.ip_address(ip)
    raw = addr.packed
    fam = family if family is not None else (1 if addr.version == 4 else 2)
    if xor:
        port ^= COOKIE >> 16
        mask = struct.pack(">I", COOKIE) + tx
        raw = bytes(b ^ mask[i] for i, b in enumerate(raw))
    return struct.pack(">BBH", 0, fam, port) + raw


def attr(kind, value, filler=b"\x00"):
    pad = (4 - len(value) % 4) % 4
    return struct.pack(">HH", kind, len(value)) + value + filler * pad


def message(tx, attrs, kind=0x0101, fingerprint=False, fingerprint_len=4):
    body = b"".join(attrs)
    if fingerprint:
        extra = 4 + fingerprint_len
        head = struct.pack(">HHI", kind, len(body) + extra, COOKIE) + tx + body
        crc = (zlib.crc32(head) & 0xFFFFFFFF) ^ 0x5354554E
        value = struct.pack(">I", crc) + b"\x00" * (fingerprint_len - 4)
        body += struct.pack(">HH", 0x8028, fingerprint_len) + value
    return struct.pack(">HHI", kind, len(body), COOKIE) + tx + body


def ok(addr, port):
    return {"addr": addr, "port": port}


def err(text):
    return {"error": text}


vectors = []


def add(name, tx, data, want):
    vectors.append({"name": name, "hex": data.hex(), "tx": tx.hex(), "want": want})


t = tx_of(1)
add("xor-mapped IPv6 with the transaction id", t,
    message(t, [attr(0x0020, address_value("2001:db8:85a3::8a2e:370:7334", 50000, True, t))], fingerprint=True),
    ok("2001:db8:85a3::8a2e:370:7334", 50000))

t = tx_of(2)
add("both address attributes: the xor one", t,
    message(t, [attr(0x0001, address_value("192.0.2.1", 1111, False, t)),
                attr(0x0020, address_value("203.0.113.9", 2222, True, t))]),
    ok("203.0.113.9", 2222))

t = tx_of(3)
add("both address attributes, xor first", t,
    message(t, [attr(0x0020, address_value("203.0.113.9", 2222, True, t)),
                attr(0x0001, address_value("192.0.2.1", 1111, False, t))]),
    ok("203.0.113.9", 2222))

t = tx_of(4)
add("mapped only, not xored", t,
    message(t, [attr(0x0001, address_value("198.51.100.20", 3478, False, t))], fingerprint=True),
    ok("198.51.100.20", 3478))

t = tx_of(5)
add("mapped IPv6 only, not xored", t,
    message(t, [attr(0x0001, address_value("2001:db8::5", 19302, False, t))]),
    ok("2001:db8::5", 19302))

t = tx_of(6)
add("neither address attribute", t,
    message(t, [attr(0x8022, b"fake server 1.0")], fingerprint=True),
    err("stun: no mapped address"))

t = tx_of(7)
add("repeated xor-mapped, the last unparsable", t,
    message(t, [attr(0x0020, address_value("203.0.113.1", 1000, True, t)),
                attr(0x0020, address_value("203.0.113.2", 2000, True, t)),
                attr(0x0020, address_value("203.0.113.3", 3000, True, t, family=3))]),
    ok("203.0.113.2", 2000))

t = tx_of(8)
add("repeated xor-mapped, the last cut short", t,
    message(t, [attr(0x0020, address_value("203.0.113.1", 1000, True, t)),
                attr(0x0020, address_value("203.0.113.2", 2000, True, t)[:7])]),
    ok("203.0.113.1", 1000))

t = tx_of(9)
add("repeated mapped, all parsable: the last", t,
    message(t, [attr(0x0001, address_value("192.0.2.1", 1, False, t)),
                attr(0x0001, address_value("192.0.2.2", 2, False, t))]),
    ok("192.0.2.2", 2))

t = tx_of(10)
add("unparsable xor-mapped falls back to mapped", t,
    message(t, [attr(0x0001, address_value("192.0.2.1", 1, False, t)),
                attr(0x0020, address_value("2001:db8::1", 2, True, t)[:12])]),
    ok("192.0.2.1", 1))

t = tx_of(11)
add("fingerprint of length 8", t,
    message(t, [attr(0x0020, address_value("203.0.113.9", 2222, True, t))], fingerprint=True, fingerprint_len=8),
    err("stun: malformed message"))

t = tx_of(12)
good = message(t, [attr(0x0020, address_value("203.0.113.9", 2222, True, t))], fingerprint=True)
bad = good[:-1] + bytes([good[-1] ^ 0x01])
add("fingerprint of the wrong value", t, bad, err("stun: bad fingerprint"))

t = tx_of(13)
add("filler bytes of any value, odd lengths", t,
    message(t, [attr(0x8022, b"abcde", filler=b"\xff"),
                attr(0x0020, address_value("203.0.113.77", 7777, True, t) + b"\x01", filler=b"\xee"),
                attr(0x8023, b"z", filler=b"\x99")], fingerprint=True),
    ok("203.0.113.77", 7777))

t = tx_of(14)
add("error response", t, message(t, [attr(0x0009, b"\x00\x00\x04\x01Unauthorized")], kind=0x0111),
    err("stun: error response"))

vectors_probe = []
for role in ("probe", "ans"):
    key = b"pairing secret \x00\xff of any bytes"
    nonce = bytes(range(100, 116))
    tag = hmac.new(key, nonce + role.encode(), hashlib.sha256).digest()[:16]
    vectors_probe.append({"key": key.hex(), "nonce": nonce.hex(), "role": role,
                          "packet": (b"LURAMP2P" + nonce + tag).hex()})

print(json.dumps({"stun": vectors, "probes": vectors_probe}, indent=1))
