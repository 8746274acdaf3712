"""Test certificates and keys, made at test time (never committed).

make(directory) writes:
  ca.pem                 the test CA that signs the service and the client
  server.pem/server.key  the service: CN localhost, SAN DNS:localhost and
                         IP:127.0.0.1
  other.pem/other.key    signed by the test CA for another name
                         (DNS:other.example) only
  rogue-ca.pem           an unrelated CA
  rogue.pem/rogue.key    localhost/127.0.0.1 again, signed by the rogue CA
  client.pem             the setup tool's credential: private key, then
                         certificate (CN kelvane-setup-test-client), by the
                         test CA
  client-rogue.pem       a credential signed by the rogue CA
  public.pem             an RSA public key (what /public_info serves)

The CAs and servers have EC keys (quick to make); the tool's credential
and the served public key are RSA.

Run as a program: python3 certs.py DIRECTORY
"""

import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

CLIENT_CN = "kelvane-setup-test-client"


def _key():
    """Certificates of the CAs and servers: EC keys, quick to make."""
    return ec.generate_private_key(ec.SECP256R1())


def _rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _validity(builder):
    now = datetime.datetime.utcnow()
    return builder.not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(
        now + datetime.timedelta(days=30))


def _ca(cn):
    key = _key()
    builder = _validity(x509.CertificateBuilder()
                        .subject_name(_name(cn)).issuer_name(_name(cn))
                        .public_key(key.public_key())
                        .serial_number(x509.random_serial_number())
                        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                        .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                                     key_encipherment=False, data_encipherment=False,
                                                     key_agreement=False, key_cert_sign=True,
                                                     crl_sign=True, encipher_only=False,
                                                     decipher_only=False), critical=True))
    return key, builder.sign(key, hashes.SHA256())


def _leaf(ca_key, ca_cert, cn, names=(), addresses=(), client=False, key=None):
    key = key or _key()
    builder = _validity(x509.CertificateBuilder()
                        .subject_name(_name(cn)).issuer_name(ca_cert.subject)
                        .public_key(key.public_key())
                        .serial_number(x509.random_serial_number())
                        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True))
    alt = [x509.DNSName(n) for n in names] + [x509.IPAddress(ipaddress.ip_address(a)) for a in addresses]
    if alt:
        builder = builder.add_extension(x509.SubjectAlternativeName(alt), critical=False)
    usage = ExtendedKeyUsageOID.CLIENT_AUTH if client else ExtendedKeyUsageOID.SERVER_AUTH
    builder = builder.add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
    return key, builder.sign(ca_key, hashes.SHA256())


def _pem_cert(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def _pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def _write(directory, name, data, mode=0o600):
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    return path


def make(directory):
    ca_key, ca = _ca("Kelvane Test CA")
    rogue_key, rogue_ca = _ca("Rogue Test CA")
    _write(directory, "ca.pem", _pem_cert(ca), 0o644)
    _write(directory, "rogue-ca.pem", _pem_cert(rogue_ca), 0o644)

    for name, signer, names, addresses in (
            ("server", (ca_key, ca), ["localhost"], ["127.0.0.1"]),
            ("other", (ca_key, ca), ["other.example"], []),
            ("rogue", (rogue_key, rogue_ca), ["localhost"], ["127.0.0.1"])):
        cn = names[0]
        key, cert = _leaf(signer[0], signer[1], cn, names, addresses)
        _write(directory, name + ".pem", _pem_cert(cert), 0o644)
        _write(directory, name + ".key", _pem_key(key))

    for name, signer in (("client", (ca_key, ca)), ("client-rogue", (rogue_key, rogue_ca))):
        # The tool's credential holds an RSA key.
        key, cert = _leaf(signer[0], signer[1], CLIENT_CN, client=True,
                          key=_rsa_key() if name == "client" else None)
        _write(directory, name + ".pem", _pem_key(key) + _pem_cert(cert))

    public = _rsa_key().public_key().public_bytes(serialization.Encoding.PEM,
                                              serialization.PublicFormat.SubjectPublicKeyInfo)
    _write(directory, "public.pem", public, 0o644)


if __name__ == "__main__":
    make(sys.argv[1])
