"""Servers of a cluster talking gRPC over mutual TLS while their
certificates, keys and CA bundles are replaced on disk: the running servers
take the new material without a restart, and a server that only knows the
new CA joins them in both directions."""

import datetime
import os
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from conftest import free_port
from signaling import Client, NatsServer, SignalingServer, run


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


class Authority:
    """A CA that signs certificates for 127.0.0.1, good for both ends of a
    connection."""

    def __init__(self, cn):
        self.key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        self.cert = (x509.CertificateBuilder().subject_name(_name(cn)).issuer_name(_name(cn))
                     .public_key(self.key.public_key()).serial_number(x509.random_serial_number())
                     .not_valid_before(now - datetime.timedelta(minutes=5))
                     .not_valid_after(now + datetime.timedelta(days=1))
                     .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                     .sign(self.key, hashes.SHA256()))

    @property
    def pem(self):
        return self.cert.public_bytes(serialization.Encoding.PEM)

    def issue(self, cn):
        """(certificate PEM, key PEM)."""
        import ipaddress
        key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        cert = (x509.CertificateBuilder().subject_name(_name(cn)).issuer_name(self.cert.subject)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(minutes=5))
                .not_valid_after(now + datetime.timedelta(days=1))
                .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                                            x509.DNSName("localhost")]), critical=False)
                .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH,
                                                      ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
                .sign(self.key, hashes.SHA256()))
        return cert.public_bytes(serialization.Encoding.PEM), _pem_key(key)


def replace(path, data):
    """Replaces a file the way deployment tools do: a new file renamed over
    the old one."""
    tmp = path + ".new"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


class TlsFiles:
    """One server's certificate, key and CA bundle (used for both the
    server and the client side of its gRPC connections)."""

    def __init__(self, directory, name, authority, ca_bundle):
        self.dir = os.path.join(directory, name)
        os.makedirs(self.dir)
        self.cert = os.path.join(self.dir, "cert.pem")
        self.key = os.path.join(self.dir, "key.pem")
        self.ca = os.path.join(self.dir, "ca.pem")
        self.name = name
        self.install(authority)
        replace(self.ca, ca_bundle)

    def install(self, authority):
        cert, key = authority.issue(self.name)
        # The key first: until the certificate follows, the pair does not
        # match and the server keeps the old one.
        replace(self.key, key)
        replace(self.cert, cert)

    def config(self):
        return ("servercertificate = {0.cert}\nserverkey = {0.key}\nclientca = {0.ca}\n"
                "clientcertificate = {0.cert}\nclientkey = {0.key}\nserverca = {0.ca}\n").format(self)


def wait_log(server, text, count=1, timeout=20):
    deadline = time.time() + timeout
    while server.log().count(text) < count:
        assert time.time() < deadline, "%r not logged %d times:\n%s" % (text, count, server.log())
        time.sleep(0.05)


async def resume_elsewhere(backend, first, second, user):
    """A session made on first resumes through second (resume id lookup and
    the proxied session's stream, both over gRPC)."""
    a = await Client.connect(first.ws_url)
    assert (await a.hello_v1(backend.url, user))["type"] == "hello"
    await a.close()
    moved = await Client.connect(second.ws_url)
    moved.resume_id = a.resume_id
    hello = await moved.resume()
    assert hello["type"] == "hello" and hello["hello"]["sessionid"] == a.session_id, hello
    await moved.close()


def test_certificates_rotated_while_the_cluster_runs(tmpdir_path, backend):
    old_ca, new_ca = Authority("old-ca"), Authority("new-ca")
    ports = [free_port() for _ in range(3)]
    targets = ",".join("127.0.0.1:%d" % p for p in ports)
    nats = NatsServer()
    servers = []

    def start(i, files):
        conf = "[grpc]\nlisten = 127.0.0.1:%d\ntargets = %s\n%s" % (ports[i], targets, files.config())
        servers.append(SignalingServer(tmpdir_path, backend, nats_url=nats.url, extra=conf, name="tls%d" % i))
        return servers[-1]

    try:
        files = [TlsFiles(tmpdir_path, "s%d" % i, old_ca, old_ca.pem) for i in range(2)]
        s0, s1 = start(0, files[0]), start(1, files[1])
        for s in (s0, s1):
            wait_log(s, "Checked GRPC server id of")
        run(resume_elsewhere)(backend, s0, s1, "before")

        # Rotation as an operator does it: trust both CAs, move to
        # certificates of the new one, drop the old CA.
        for f in files:
            replace(f.ca, old_ca.pem + new_ca.pem)
        for s in (s0, s1):
            # The server's and the client's pool read the same bundle.
            wait_log(s, "reloading certificate pool from", 2)
        for f in files:
            f.install(new_ca)
        for f in files:
            replace(f.ca, new_ca.pem)
        for s in (s0, s1):
            wait_log(s, "reloading certificate pool from", 4)
            wait_log(s, "reloading certificate from", 2)
        time.sleep(0.5)  # past the watchers' quiet period: the last reload is done
        for s in (s0, s1):
            assert "could not load certificate pool" not in s.log(), s.log()

        # Calls between the running servers keep working.
        run(resume_elsewhere)(backend, s1, s0, "during")
        # A server that only knows the new CA: the others present it
        # certificates of the new CA as servers and as clients.
        s2 = start(2, TlsFiles(tmpdir_path, "s2", new_ca, new_ca.pem))
        wait_log(s2, "Checked GRPC server id of", 2, timeout=30)
        for s in (s0, s1):
            wait_log(s, "Checked GRPC server id of 127.0.0.1:%d" % ports[2], timeout=30)
        run(resume_elsewhere)(backend, s2, s0, "after")
        run(resume_elsewhere)(backend, s1, s2, "after2")
    finally:
        for s in servers:
            s.stop()
        nats.stop()
