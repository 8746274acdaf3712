"""Encrypted messages: PROT_ENCRYPTED_MSG, then a message holding
Blowfish-CBC (PKCS padding) under the session key, restarted from its IV for
every message, of u32 N | N payload bytes | SHA-1 of the payload.  A payload
starts with an inner code; its fields are big-endian integers and strings of
u32 length and bytes.
"""

import hashlib
import struct
import warnings

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, modes

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    try:
        from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
    except ImportError:
        from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish


# The largest encrypted message the agent reads, in bytes on the wire, and
# the largest payload it decrypts: the ciphertext and the 8-byte IV must fit
# in MAX_MESSAGE, so a payload of MAX_PAYLOAD + 1 bytes (MAX_MESSAGE bytes
# of ciphertext) is read but refused.
MAX_MESSAGE = 262144
MAX_PAYLOAD = MAX_MESSAGE - 8 - 25


def _cipher(sk):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return Cipher(Blowfish(sk.key), modes.CBC(sk.iv))


def cbc_encrypt(sk, data):
    """One CBC message from the key's IV, PKCS padded (also a block's data
    under the backup key)."""
    p = padding.PKCS7(64).padder()
    e = _cipher(sk).encryptor()
    return e.update(p.update(data) + p.finalize()) + e.finalize()


def cbc_decrypt(sk, ciphertext):
    """The inverse; ValueError on bad padding."""
    d = _cipher(sk).decryptor()
    u = padding.PKCS7(64).unpadder()
    return u.update(d.update(ciphertext) + d.finalize()) + u.finalize()


def encrypt(sk, payload):
    return cbc_encrypt(sk, struct.pack(">I", len(payload)) + payload + hashlib.sha1(payload).digest())


def decrypt(sk, ciphertext):
    """The payload; ValueError when the message is not sound."""
    plain = cbc_decrypt(sk, ciphertext)
    (n,) = struct.unpack(">I", plain[:4])
    if n + 24 != len(plain) or hashlib.sha1(plain[4:4 + n]).digest() != plain[4 + n:]:
        raise ValueError("encrypted message not sound")
    return plain[4:4 + n]


class Payload:
    """Builds a payload field by field."""

    def __init__(self, code=None):
        self.data = b"" if code is None else struct.pack(">I", code)

    def u8(self, v):
        self.data += struct.pack(">B", v)
        return self

    def u16(self, v):
        self.data += struct.pack(">H", v)
        return self

    def u32(self, v):
        self.data += struct.pack(">I", v)
        return self

    def u64(self, v):
        self.data += struct.pack(">Q", v)
        return self

    def string(self, s):
        b = s.encode() if isinstance(s, str) else s
        self.data += struct.pack(">I", len(b)) + b
        return self

    def raw(self, b):
        self.data += b
        return self


class Reader:
    """Takes a payload apart field by field."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def _take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("payload too short")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u8(self):
        return self._take(1)[0]

    def u16(self):
        return struct.unpack(">H", self._take(2))[0]

    def u32(self):
        return struct.unpack(">I", self._take(4))[0]

    def u64(self):
        return struct.unpack(">Q", self._take(8))[0]

    def string(self):
        return self._take(self.u32())

    def at_end(self):
        return self.pos == len(self.data)
