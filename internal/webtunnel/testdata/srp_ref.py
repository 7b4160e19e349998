"""The web tunnel's SRP-6a variant, session keys and record sealing, written
from the protocol's description with Python's own hashlib, hmac and
unicodedata and python3-cryptography's AES-GCM and HKDF. It is the second
implementation that the C++ server and the browser client are checked
against; make_vectors.py and tunnel_client.py build on it.
"""

import hashlib
import hmac
import unicodedata

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

N = int(
    "ac6bdb41324a9a9bf166de5e1389582faf72b6651987ee07fc3192943db56050"
    "a37329cbb4a099ed8193e0757767a13dd52312ab4b03310dcd7f48a9da04fd50"
    "e8083969edb767b0cf6095179a163ab3661a05fbd5faaae82918a9962f0b93b8"
    "55f97993ec975eeaa80d740adbf4ff747359d041d5c33ea71d281e446b14773b"
    "ca97b43a23fb801676bd207a436c6481f1d2b9078717461a5b9d32e688f87748"
    "544523b524b0d57d5ea77a2775d2ecfa032cfbdbf52fb3786160279004e57ae6"
    "af874e7303ce53299ccc041c7bc308d82a5698f3a8d0c38271ae35f8e9dbfbb6"
    "94b5c803d89f7ae435de236d525f54759b65e372fcd68ef20fa7111f9e4aff73",
    16,
)
G = 2
PAD_LEN = 256
DEFAULT_ITER = 210000
LABEL = b"pilot-zag-v4"
MAX_RECORD = 1048608
MAGIC = b"LRMW\x01"


class Refused(Exception):
    pass


def to_bytes(x):
    """Minimal unsigned big-endian bytes (empty for zero)."""
    return x.to_bytes((x.bit_length() + 7) // 8, "big")


def pad(x):
    b = to_bytes(x)
    if len(b) >= PAD_LEN:
        return b
    return b"\x00" * (PAD_LEN - len(b)) + b


def H(*parts):
    return hashlib.sha256(b"".join(parts)).digest()


def as_int(b):
    return int.from_bytes(b, "big")


K_MULT = as_int(H(pad(N), pad(G)))


def password_key(password, salt, iterations):
    if iterations < 1:
        iterations = DEFAULT_ITER
    data = unicodedata.normalize("NFC", password).encode("utf-8")
    return hashlib.pbkdf2_hmac("sha256", data, salt, iterations, 32)


def private_x(salt, p):
    return as_int(H(salt, p))


def verifier_from_key(salt, p):
    return pow(G, private_x(salt, p), N)


def public_b(v, b):
    return (K_MULT * v + pow(G, b, N)) % N


def scramble(A, B):
    return as_int(H(pad(A), pad(B)))


def server_shared(v, b, A, B):
    """S, refusing an A that is absent, not positive or a multiple of N."""
    if A is None or A <= 0 or A % N == 0:
        raise Refused("srp: invalid value or proof")
    u = scramble(A, B)
    if u == 0:
        raise Refused("srp: invalid value or proof")
    return pow((A * pow(v, u, N)) % N, b, N)


def client_shared(a, A, B, salt, p):
    if B <= 0 or B % N == 0:
        raise Refused("srp: invalid B")
    u = scramble(A, B)
    if u == 0:
        raise Refused("srp: invalid u")
    x = private_x(salt, p)
    base = (B - K_MULT * pow(G, x, N)) % N
    return pow(base, a + u * x, N)


def proofs(A, B, S):
    K = H(pad(S))
    M1 = H(pad(A), pad(B), K)
    M2 = H(pad(A), M1, K)
    return K, M1, M2


def hkdf(K, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=LABEL, info=info).derive(K)


def session_keys(K):
    return hkdf(K, b"c2s"), hkdf(K, b"s2c")


def nonce(counter):
    return b"\x00" * 4 + counter.to_bytes(8, "big")


def seal(key, counter, plain):
    return AESGCM(key).encrypt(nonce(counter), plain, None)


def open_sealed(key, counter, sealed):
    return AESGCM(key).decrypt(nonce(counter), sealed, None)


def frame(payload):
    if len(payload) > MAX_RECORD:
        raise ValueError("record too large")
    return len(payload).to_bytes(4, "big") + payload


def big_hex(x):
    return format(x, "x")
