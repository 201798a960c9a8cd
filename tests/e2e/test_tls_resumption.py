"""TLS 1.3 resumption with the listener's session tickets, and certificates of
both key types, as clients meet them (openssl s_client, curl)."""

import os
import re
import subprocess

import pytest

MBOX = b"From a@example.org Thu Dec 10 09:00:00 2026\nSubject: one\n\nbody\n"


def s_client(port, *options):
    """openssl s_client against the server, saying QUIT; its output."""
    p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-ign_eof",
                        *options], input=b"QUIT\r\n", capture_output=True, timeout=20)
    return (p.stdout + p.stderr).decode("latin-1")


def make_pair(folder, name, algorithm):
    cert = os.path.join(folder, name + "-cert.pem")
    key = os.path.join(folder, name + "-key.pem")
    new_key = {"rsa": "rsa:2048", "ecdsa": "ec"}[algorithm]
    extra = ["-pkeyopt", "ec_paramgen_curve:prime256v1"] if algorithm == "ecdsa" else []
    subprocess.run(["openssl", "req", "-x509", "-newkey", new_key, *extra, "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + name],
                   check=True, capture_output=True)
    return cert, key


def test_polling_client_resumes_with_a_key_exchange(sandbox, server):
    srv = server.start(tls=True)
    session = os.path.join(sandbox.base, "session.pem")
    first = s_client(srv.port, "-tls1_3", "-sess_out", session)
    assert "+OK" in first and "New, TLSv1.3" in first, first
    assert os.path.getsize(session) > 0
    for _ in range(2):
        again = s_client(srv.port, "-tls1_3", "-sess_in", session)
        assert "Reused, TLSv1.3" in again and "+OK" in again, again
        # Resumption ran an (EC)DHE exchange too: forward secrecy stays.
        assert re.search(r"Server Temp Key: (X25519|ECDH)", again), again


def test_ticket_of_an_earlier_server_gets_a_full_handshake(sandbox, server):
    # Another listener holds other ticket keys: its tickets are not ours.
    session = os.path.join(sandbox.base, "session.pem")
    srv = server.start(tls=True)
    assert "+OK" in s_client(srv.port, "-tls1_3", "-sess_out", session)
    srv.stop()
    srv = server.start(tls=True)
    out = s_client(srv.port, "-tls1_3", "-sess_in", session)
    assert "New, TLSv1.3" in out and "+OK" in out, out


@pytest.mark.parametrize("pairs", [["ecdsa"], ["rsa", "ecdsa"], ["ecdsa", "rsa"]],
                         ids=["ecdsa-only", "rsa+ecdsa", "ecdsa+rsa"])
def test_certificate_key_types(sandbox, server, pairs):
    options = ["-s"]
    for algorithm in pairs:
        cert, key = make_pair(sandbox.files_dir, algorithm, algorithm)
        options += ["-c", cert, "-k", key]
    sandbox.add_user("alice", "s3cret")
    sandbox.write_mbox("alice", MBOX)
    srv = server.start(*options)
    served = {"ECDSA+SHA256": "ecdsa", "rsa_pss_rsae_sha256": "rsa"}
    for sigalg, algorithm in served.items():
        for version in ("-tls1_3", "-tls1_2"):
            out = s_client(srv.port, version, "-sigalgs", sigalg)
            if algorithm in pairs:
                assert "+OK" in out and "subject=CN = %s" % algorithm in out, (sigalg, out)
            else:
                assert "+OK" not in out, (sigalg, out)
    # curl, as a mail client would: TLS 1.2 suites pick the certificate.
    suites = {"ecdsa": "ECDHE-ECDSA-AES128-GCM-SHA256", "rsa": "ECDHE-RSA-AES128-GCM-SHA256"}
    for algorithm in pairs:
        p = subprocess.run(["curl", "-sS", "-v", "--insecure", "--max-time", "20",
                            "--tls-max", "1.2", "--ciphers", suites[algorithm],
                            "pop3s://alice:s3cret@127.0.0.1:%d/" % srv.port],
                           capture_output=True, timeout=30)
        assert p.returncode == 0, p.stderr
        assert p.stdout == b"1 %d\r\n" % len(MBOX.split(b"\n", 1)[1].replace(b"\n", b"\r\n"))
        assert suites[algorithm].encode() in p.stderr and b"CN=" + algorithm.encode() in p.stderr
    p = subprocess.run(["curl", "-sS", "--insecure", "--max-time", "20",
                        "pop3s://alice:s3cret@127.0.0.1:%d/1" % srv.port],
                       capture_output=True, timeout=30)
    assert p.returncode == 0 and b"body" in p.stdout, p.stderr


def test_second_certificate_of_the_first_ones_key_type_is_refused(sandbox, server, log):
    first = make_pair(sandbox.files_dir, "one", "ecdsa")
    second = make_pair(sandbox.files_dir, "two", "ecdsa")
    srv = server.start("-s", "-c", first[0], "-k", first[1], "-c", second[0], "-k", second[1])
    expected = "SSL: second certificate has the first one's key type: " + second[0]
    assert expected in srv.stderr().decode()
