#!/usr/bin/python3
"""Writes srp-vectors.json next to this script: the group, SRP cases with
fixed secret exponents, sealed records and framing bytes, computed by the
reference in srp_ref.py. Deterministic: a rerun writes the same bytes, which
the C++ tests check. With --stdout the file's text goes to standard output.
"""

import json
import os
import sys
import unicodedata

import srp_ref as R


def det_int(*parts):
    """A 32-byte exponent that depends only on parts."""
    return R.as_int(R.H(b"vector", *parts))


def build_case(name, password, salt, iterations, a, b, A_sent=None):
    p = R.password_key(password, salt, iterations)
    x = R.private_x(salt, p)
    v = R.verifier_from_key(salt, p)
    A = pow(R.G, a, R.N)
    if A_sent is not None:
        A = A_sent(A)
    B = R.public_b(v, b)
    u = R.scramble(A, B)
    S = R.server_shared(v, b, A, B)
    assert S == R.client_shared(a, A, B, salt, p), name
    K, M1, M2 = R.proofs(A, B, S)
    c2s, s2c = R.session_keys(K)
    return {
        "name": name,
        "password": password,
        "salt": salt.hex(),
        "iter": iterations,
        "a": R.big_hex(a),
        "b": R.big_hex(b),
        "p": p.hex(),
        "x": R.big_hex(x),
        "v": R.big_hex(v),
        "A": R.big_hex(A),
        "B": R.big_hex(B),
        "u": R.big_hex(u),
        "S": R.big_hex(S),
        "K": K.hex(),
        "M1": M1.hex(),
        "M2": M2.hex(),
        "c2s": c2s.hex(),
        "s2c": s2c.hex(),
    }


def search(label, accept):
    """The first exponent of a fixed sequence that accept takes."""
    for i in range(100000):
        e = det_int(label, i.to_bytes(4, "big"))
        if accept(e):
            return e
    raise RuntimeError("no exponent found for " + label.decode())


LIMIT = 1 << 2040


def main():
    nfc = unicodedata.normalize("NFC", "P\u00e4ssw\u00f6rd")
    nfd = unicodedata.normalize("NFD", nfc)
    assert nfc != nfd
    salt16 = bytes(range(0x10, 0x20))
    salt8 = bytes.fromhex("0102030405060708")
    salt64 = R.H(b"salt-a") + R.H(b"salt-b")
    ascii_pw = "correct horse battery staple"
    setup = "".join(chr(0x21 + (i * 7) % 94) for i in range(256))
    assert len(setup.encode()) == 256

    cases = [
        build_case("nfc", nfc, salt16, 210000, det_int(b"a1"), det_int(b"b1")),
        build_case("nfd", nfd, salt16, 210000, det_int(b"a1"), det_int(b"b1")),
        build_case("ascii-iter0", ascii_pw, salt8, 0, det_int(b"a2"), det_int(b"b2")),
        build_case("setup-iter-5", setup, salt64, -5, det_int(b"a3"), det_int(b"b3")),
    ]
    assert cases[0]["p"] == cases[1]["p"]

    # The search cases share the ASCII password's key, so they cost no PBKDF2.
    p = bytes.fromhex(cases[2]["p"])
    v = R.verifier_from_key(salt8, p)
    a_small = search(b"smallA", lambda a: pow(R.G, a, R.N) < LIMIT)
    b_small = search(b"smallB", lambda b: R.public_b(v, b) < LIMIT)
    a0 = det_int(b"a2")
    A0 = pow(R.G, a0, R.N)

    def small_s(b):
        B = R.public_b(v, b)
        return R.server_shared(v, b, A0, B) < LIMIT

    b_small_s = search(b"smallS", small_s)
    b_odd = search(b"oddB", lambda b: len(R.big_hex(R.public_b(v, b))) % 2 == 1)
    cases += [
        build_case("small-A", ascii_pw, salt8, 0, a_small, det_int(b"b2")),
        build_case("small-B", ascii_pw, salt8, 0, a0, b_small),
        build_case("small-S", ascii_pw, salt8, 0, a0, b_small_s),
        build_case("odd-B", ascii_pw, salt8, 0, a0, b_odd),
        # An A of N or more that is no multiple of N is taken as sent: PAD
        # leaves its 257 bytes whole, and S is what the plain A would give.
        build_case("257-byte-A", ascii_pw, salt8, 0, a0, det_int(b"b2"), lambda A: A + 2 * R.N),
    ]
    assert int(cases[4]["A"], 16) < LIMIT
    assert int(cases[5]["B"], 16) < LIMIT
    assert int(cases[6]["S"], 16) < LIMIT
    assert len(cases[7]["B"]) % 2 == 1
    assert len(R.to_bytes(int(cases[8]["A"], 16))) == 257

    base = cases[2]
    c2s = bytes.fromhex(base["c2s"])
    s2c = bytes.fromhex(base["s2c"])
    plains = {
        "c2s": [b'\x01{"t":"ping"}', b"\x04\x00\x00\x00\x07", b""],
        "s2c": [b'\x01{"t":"pong"}', b"\x02\x00\x00\x00\x07body", b"\x03\x00\x00\x00\x07"],
    }
    sealed = []
    for direction, key in (("c2s", c2s), ("s2c", s2c)):
        for ctr, plain in enumerate(plains[direction]):
            s = R.seal(key, ctr, plain)
            assert R.open_sealed(key, ctr, s) == plain
            sealed.append({
                "dir": direction,
                "key": key.hex(),
                "ctr": ctr,
                "nonce": R.nonce(ctr).hex(),
                "plain": plain.hex(),
                "sealed": s.hex(),
            })

    framing = [{"payload": pl.hex(), "record": R.frame(pl).hex()}
               for pl in (b"", b"abc", b'\x01{"t":"hello","v":1,"mode":"local"}')]

    N = R.N
    out = {
        "N": R.big_hex(N),
        "g": R.big_hex(R.G),
        "k": R.big_hex(R.K_MULT),
        "padG": R.pad(R.G).hex(),
        "label": R.LABEL.decode(),
        "defaultIter": R.DEFAULT_ITER,
        "magic": R.MAGIC.hex(),
        "maxRecord": R.MAX_RECORD,
        "cases": cases,
        "sealed": sealed,
        "framing": framing,
        # For the verifier and b of the ASCII case.
        "serverA": [
            {"A": "0", "ok": False},
            {"A": R.big_hex(N), "ok": False},
            {"A": R.big_hex(2 * N), "ok": False},
            {"A": R.big_hex(N + 1), "ok": True},
        ],
        "clientB": [
            {"B": "0", "ok": False},
            {"B": R.big_hex(N), "ok": False},
            {"B": R.big_hex(3 * N), "ok": False},
            {"B": R.big_hex(N + 1), "ok": True},
        ],
        # The handshake's A: 514 digits (zero-filled) are read, 515 are not.
        "paddedA": base["A"].rjust(514, "0"),
        "tooLongA": "1" + "0" * 514,
    }
    text = json.dumps(out, indent=1) + "\n"
    if "--stdout" in sys.argv[1:]:
        sys.stdout.write(text)
        return
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "srp-vectors.json")
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


if __name__ == "__main__":
    main()
