"""Session keys and their RSA-wrapped form (KeyMsg), and the agent's key files.

KeyMsg plaintext: u16 key type | u16 K | K key bytes | u16 V | V IV bytes |
SHA-1 of everything before it; wrapped with RSA PKCS#1 v1.5 under the
receiver's public key.
"""

import hashlib
import os
import struct

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

BACKUP_KEY_FILE_MAGIC = 0xE5EEE3E6


class SessionKey:
    def __init__(self, key, iv, key_type=1):
        self.key = key
        self.iv = iv
        self.key_type = key_type

    @staticmethod
    def random(key_len=16, key_type=1):
        return SessionKey(os.urandom(key_len), os.urandom(8), key_type)

    def __eq__(self, other):
        return (self.key, self.iv, self.key_type) == (other.key, other.iv, other.key_type)

    def __repr__(self):
        return "SessionKey(type %d, %d-byte key)" % (self.key_type, len(self.key))


def new_rsa_key(bits=2048):
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


def public_pem(private_or_public):
    pub = private_or_public.public_key() if hasattr(private_or_public, "public_key") else private_or_public
    return pub.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


def private_pem(private_key):
    return private_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                     serialization.NoEncryption())


def load_public_pem(data):
    return serialization.load_pem_public_key(data)


def load_private_pem(data):
    return serialization.load_pem_private_key(data, password=None)


def keymsg_plain(sk, extra=b""):
    body = struct.pack(">HH", sk.key_type, len(sk.key)) + sk.key + struct.pack(">H", len(sk.iv)) + sk.iv
    return body + hashlib.sha1(body).digest() + extra


def wrap(public_key, sk, extra=b""):
    """The KeyMsg of sk for public_key (extra bytes after the digest, for tests)."""
    return public_key.encrypt(keymsg_plain(sk, extra), padding.PKCS1v15())


def unwrap(private_key, msg):
    """The SessionKey in a KeyMsg; ValueError when it is not a sound one."""
    plain = private_key.decrypt(msg, padding.PKCS1v15())
    key_type, klen = struct.unpack(">HH", plain[:4])
    key = plain[4:4 + klen]
    (vlen,) = struct.unpack(">H", plain[4 + klen:6 + klen])
    iv = plain[6 + klen:6 + klen + vlen]
    digest = plain[6 + klen + vlen:]
    if len(key) != klen or len(iv) != vlen or digest != hashlib.sha1(plain[:6 + klen + vlen]).digest():
        raise ValueError("KeyMsg not sound")
    return SessionKey(key, iv, key_type)


def parse_backup_key_file(data, agent_private_key):
    """The backup key in the bytes of an agent's backup key file."""
    magic, n = struct.unpack(">IH", data[:6])
    if magic != BACKUP_KEY_FILE_MAGIC or len(data) != 6 + n:
        raise ValueError("not a backup key file")
    return unwrap(agent_private_key, data[6:6 + n])


def read_backup_key_file(path, agent_private_key):
    """The backup key in the agent's backup key file."""
    with open(path, "rb") as f:
        return parse_backup_key_file(f.read(), agent_private_key)


def private_exponent_bytes(private_key):
    """d as little-endian bytes, as it sits in a process's memory."""
    d = private_key.private_numbers().d
    return d.to_bytes((d.bit_length() + 7) // 8, "little")
