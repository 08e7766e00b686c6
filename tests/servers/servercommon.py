"""What the test servers share."""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import warnings


def ftp_server_arguments():
    """The command line every FTP test server takes: its user, its TLS mode and certificate."""
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--account", nargs=3, action="append", default=[], metavar=("USER", "PASSWORD", "ROOT"),
                   help="one more user, with a home of its own; may be repeated")
    p.add_argument("--tls", choices=("none", "explicit", "implicit"), default="none")
    p.add_argument("--certdir", help="cert.pem and key.pem here, made when missing")
    p.add_argument("--log")
    p.add_argument("--stop-on-stdin-eof", action="store_true",
                   help="stop when standard input ends (the parent has gone)")
    return p


def accounts(args):
    """Every user of the server as (user, password, absolute home): --user first, then each
    --account."""
    return [(u, p, os.path.abspath(r)) for u, p, r in [(args.user, args.password, args.root)] + args.account]


def stop_on_stdin_eof():
    """Sends this process SIGTERM once standard input ends, so that a server started by a
    test run that died does not outlive it."""
    def watch():
        while sys.stdin.buffer.read(4096):
            pass
        os.kill(os.getpid(), signal.SIGTERM)
    threading.Thread(target=watch, daemon=True).start()


def password_hash(password):
    """The password as a crypt(3) SHA-512 hash, for the servers' password files."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_SHA512))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def launch(name, work, command_for, port=None, attempts=5, logs=()):
    """Starts a server program as this script's child and waits until it listens on loopback;
    returns (process, port). command_for(port) gives its command line (writing any
    configuration it needs first), on `port` or on a free one, tried again on another when the
    program does not start (something else may take a free port first). Its stderr goes to
    stderr.log in work; that file and `logs` (more file names in work) are shown when it
    never starts."""
    for _ in range(1 if port else attempts):
        use = port or free_port()
        proc = subprocess.Popen(command_for(use), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(work, "stderr.log"), "ab"))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and proc.poll() is None:
            if listening(use):
                return proc, use
            time.sleep(0.05)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    for log in ("stderr.log",) + tuple(logs):
        path = os.path.join(work, log)
        if os.path.exists(path):
            sys.stderr.write(open(path, errors="replace").read())
    sys.exit("%s did not start" % name)


def serve(name, prefix, start, stop_on_eof):
    """Runs a server program until this script is told to stop: start(work) launches it with
    a fresh work folder (see launch) and returns (process, port); "PORT <n>" is printed once
    it listens. SIGTERM or SIGINT (or the end of stdin, with stop_on_eof) stops it and the
    sessions it started, and removes the work folder."""
    work = tempfile.mkdtemp(prefix=prefix)
    os.chmod(work, 0o755)  # the server's processes read it before the log-on
    proc = None

    def finish(*_):
        # Runs as a signal handler too: it polls, for a wait of the main loop may be under way.
        if proc and proc.poll() is None:
            proc.terminate()
            deadline = time.monotonic() + 5
            while proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            if proc.poll() is None:
                proc.kill()
        # The sessions still open end with the server (they share this process group when
        # this script leads it).
        if os.getpgrp() == os.getpid():
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            os.killpg(os.getpgrp(), signal.SIGTERM)
        shutil.rmtree(work, ignore_errors=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, finish)
    signal.signal(signal.SIGINT, finish)
    try:
        proc, port = start(work)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    print("PORT %d" % port, flush=True)
    if stop_on_eof:
        stop_on_stdin_eof()
    while proc.poll() is None:
        time.sleep(0.2)
    sys.stderr.write("%s ended by itself\n" % name)
    finish()


def server_certificate(certdir=None, ca_dir=None, host="127.0.0.1"):
    """The PEM certificate and key of a test server for `host` (an IP address), as bytes.

    With certdir, the pair is cert.pem and key.pem there: taken when present, else made and
    written. A new certificate is self-signed, or, with ca_dir, signed by the CA kept there as
    ca.pem and ca.key (made when missing), so that a client can trust ca.pem alone."""
    if certdir:
        cert_path = os.path.join(certdir, "cert.pem")
        key_path = os.path.join(certdir, "key.pem")
        if os.path.exists(cert_path) and os.path.exists(key_path):
            with open(cert_path, "rb") as c, open(key_path, "rb") as k:
                return c.read(), k.read()
    ca = _certificate_authority(ca_dir) if ca_dir else None
    cert, key = _make_certificate(host, ca)
    if certdir:
        _write(cert_path, cert)
        _write(key_path, key)
    return cert, key


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def _pem(cert, key):
    from cryptography.hazmat.primitives import serialization
    return (cert.public_bytes(serialization.Encoding.PEM),
            key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption()))


def _certificate_authority(ca_dir):
    """The CA of ca_dir as (certificate, key) objects, made when missing."""
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    cert_path = os.path.join(ca_dir, "ca.pem")
    key_path = os.path.join(ca_dir, "ca.key")
    if os.path.exists(cert_path) and os.path.exists(key_path):
        with open(cert_path, "rb") as c, open(key_path, "rb") as k:
            return (x509.load_pem_x509_certificate(c.read()),
                    serialization.load_pem_private_key(k.read(), None))
    cert, key = _build("skpush test CA", None, ca=True)
    cert_pem, key_pem = _pem(cert, key)
    _write(cert_path, cert_pem)
    _write(key_path, key_pem)
    return cert, key


def _make_certificate(host, ca):
    cert, key = _build(host, ca, ca=False)
    return _pem(cert, key)


def _build(common_name, issuer, ca):
    """A certificate with a fresh EC key: a CA's, or a server's for the IP address
    common_name, signed by issuer (certificate, key), or by itself without one."""
    import datetime
    import ipaddress
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    issuer_name, signing_key = (issuer[0].subject, issuer[1]) if issuer else (name, key)
    now = datetime.datetime.utcnow()
    builder = (x509.CertificateBuilder().subject_name(name).issuer_name(issuer_name)
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=1))
               .not_valid_after(now + datetime.timedelta(days=30)))
    if ca:
        builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True,
                          crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
    else:
        builder = builder.add_extension(
            x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(common_name))]),
            critical=False)
    return builder.sign(signing_key, hashes.SHA256()), key


def write_self_signed(certdir, host):
    """Writes a fresh key and a self-signed certificate for host (an IP address) as cert.pem
    and key.pem in certdir; returns their paths."""
    cert, key = _make_certificate(host, None)
    cert_path = os.path.join(certdir, "cert.pem")
    key_path = os.path.join(certdir, "key.pem")
    _write(cert_path, cert)
    _write(key_path, key)
    return cert_path, key_path
