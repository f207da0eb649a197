"""OCSP end to end: stapled responses and client-certificate checks against
an `openssl ocsp` responder that the test starts on a loopback port, with a
CA, certificates and an index file made by the test; and certificates
chosen per connection by variables.

A small counting proxy stands in front of the responder (the certificates'
responder URL names it), so that the tests see how many requests the
server sent: a stapling fetch per worker until it has an answer, and no
request for an answer the shared cache holds.
"""

import os
import signal
import socket
import ssl
import subprocess
import threading

import pytest

import zelva_harness as zh

FUTURE = "491231235959Z"
REVOKED_AT = "240101000000Z"

# The exchange's reads are posted under the completion port.
METHODS = ["select", "poll", "iocp"]

SERIALS = {"site": 0x1001, "good": 0x2001, "revoked": 0x2002, "unknown": 0x2003}


def run(*cmd, cwd=None, input=None):
    return subprocess.run(list(cmd), check=True, capture_output=True, cwd=cwd, input=input,
                          timeout=30)


class Pki:
    """A CA in conf/, certificates it issued with the responder URL in their
    authority information, and the responder's index file."""

    def __init__(self, prefix, ocsp_port):
        self.dir = prefix.conf_dir
        self.url = f"http://127.0.0.1:{ocsp_port}/"
        self.ca_crt = self.dir / "ca.crt"
        self.ca_key = self.dir / "ca.key"
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-days", "2", "-subj", "/CN=Test OCSP CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign,digitalSignature",
            "-keyout", str(self.ca_key), "-out", str(self.ca_crt))

    def issue(self, name, cn, serial, client=False, issuer="ca", ca=False, url=None):
        key = self.dir / f"{name}.key"
        csr = self.dir / f"{name}.csr"
        crt = self.dir / f"{name}.crt"
        ext = self.dir / f"{name}.ext"
        ext.write_text(f"authorityInfoAccess=OCSP;URI:{url or self.url}\n"
                       + ("basicConstraints=critical,CA:TRUE\n"
                          "keyUsage=critical,keyCertSign,cRLSign,digitalSignature\n" if ca
                          else f"subjectAltName=DNS:{cn}\n")
                       + ("extendedKeyUsage=clientAuth\n" if client else ""))
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-subj", f"/CN={cn}", "-keyout", str(key), "-out", str(csr))
        run("openssl", "x509", "-req", "-in", str(csr), "-CA", str(self.dir / f"{issuer}.crt"),
            "-CAkey", str(self.dir / f"{issuer}.key"), "-set_serial", str(serial), "-days", "2",
            "-extfile", str(ext), "-out", str(crt))
        return crt, key

    def index(self, statuses, name="index.txt"):
        """statuses: serial -> "V" or "R"; serials left out are unknown."""
        lines = []
        for serial, flag in statuses.items():
            revoked = REVOKED_AT if flag == "R" else ""
            lines.append(f"{flag}\t{FUTURE}\t{revoked}\t{serial:X}\tunknown\t/CN=s{serial:X}\n")
        (self.dir / name).write_text("".join(lines))


class CountingProxy:
    """Relays each HTTP request to the responder and counts them."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.target = None
        self.strip = b""         # a path prefix the responder does not know
        self.requests = []
        self.relayed = 0
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            with self.lock:
                self.requests.append(data)
            if self.strip:
                data = data.replace(b"GET " + self.strip + b"/", b"GET /", 1)
            with socket.create_connection(("127.0.0.1", self.target), timeout=10) as up:
                up.sendall(data)
                while True:
                    chunk = up.recv(65536)
                    if not chunk:
                        break
                    conn.sendall(chunk)
            with self.lock:
                self.relayed += 1

    def count(self):
        with self.lock:
            return len(self.requests)

    def close(self):
        self.sock.close()


@pytest.fixture(autouse=True)
def graceful_stop(zelva):
    """A graceful quit, so that the worker's TLS library state is freed by
    its own thread (see test_https)."""
    yield
    for server in zelva.servers:
        if server.running:
            server.stop("quit")


@pytest.fixture
def proxy():
    p = CountingProxy()
    yield p
    p.close()


@pytest.fixture
def responder(prefix, proxy):
    """Starts `openssl ocsp` on the conf/index.txt written by the test (call
    the returned function once the index is there)."""
    procs = []

    def start(pki, index="index.txt", signer="ca", front=None):
        rport = zh.free_port()
        path = prefix.logs_dir / f"ocsp-{len(procs)}.log"
        log = open(path, "wb")
        proc = subprocess.Popen(
            ["openssl", "ocsp", "-index", index, "-port", str(rport),
             "-rsigner", f"{signer}.crt", "-rkey", f"{signer}.key", "-CA", f"{signer}.crt",
             "-ndays", "1", "-ignore_err"],
            cwd=pki.dir, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        procs.append((proc, log))
        # Not by connecting: the responder hangs on a connection that
        # closes without a request.
        zh.wait_until(lambda: b"ACCEPT" in path.read_bytes(), what="responder listening")
        (front or proxy).target = rport
        return rport

    yield start
    for proc, log in procs:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=10)
        log.close()


def tls_server(port, sport, server, http="", events=""):
    return zh.http_conf(port, error_log_level="debug", http=http, events=events, server=(
        f"listen 127.0.0.1:{sport} ssl;\n" + server))


def site_pki(prefix, ocsp_port):
    """The CA and the server's certificate for localhost, with the responder
    URL naming `ocsp_port`."""
    pki = Pki(prefix, ocsp_port)
    pki.issue("site", "localhost", SERIALS["site"])
    return pki


SITE = "ssl_certificate site.crt;\nssl_certificate_key site.key;\n"


def start_tls(zelva, directives, events=""):
    """Starts zelva with a TLS server of the site certificate and
    `directives` on a free port; that port."""
    port, sport = zh.free_port(), zh.free_port()
    zelva.start(tls_server(port, sport, SITE + directives, events=events), ports=[port, sport])
    return sport


def check_tls_config(zelva, directives):
    """The configuration test of such a server."""
    port, sport = zh.free_port(), zh.free_port()
    return zelva.test_config(tls_server(port, sport, SITE + directives))


def s_client(sport, ca=None, servername="localhost", status=True):
    cmd = ["openssl", "s_client", "-connect", f"127.0.0.1:{sport}", "-servername", servername]
    if status:
        cmd.append("-status")
    if ca:
        cmd += ["-CAfile", str(ca)]
    return subprocess.run(cmd, input=b"", capture_output=True, timeout=30).stdout.decode(
        errors="replace")


def log_has(prefix, text):
    return lambda: text in prefix.error_log()


@pytest.mark.parametrize("case, flag, line", [
    ("good", "V", "ssl ocsp response, good"),
    ("revoked", "R", "certificate status \"revoked\" in the OCSP response"),
    ("unknown", None, "certificate status \"unknown\" in the OCSP response"),
])
@pytest.mark.parametrize("method", METHODS)
def test_stapling_from_responder(zelva, prefix, proxy, responder, case, flag, line, method):
    pki = site_pki(prefix, proxy.port)
    pki.index({SERIALS["site"]: flag} if flag else {})
    responder(pki)

    sport = start_tls(zelva, "ssl_trusted_certificate ca.crt;\n"
                             "ssl_stapling on;\n"
                             "ssl_stapling_verify on;\n", events=f"use {method};")

    # The handshake that starts the fetch does not wait for it.
    first = s_client(sport, pki.ca_crt)
    assert "OCSP response: no response sent" in first

    zh.wait_until(log_has(prefix, line), what=line)

    out = s_client(sport, pki.ca_crt)
    if case == "good":
        assert "OCSP Response Status: successful" in out
        assert "Cert Status: good" in out
    else:
        # Nothing stapled: neither a revoked answer nor an unknown one.
        assert "OCSP response: no response sent" in out

    # One fetch: the next is due five minutes on at the earliest.
    assert proxy.count() == 1
    request = proxy.requests[0].decode()
    assert request.startswith("GET /") and " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" in request


def test_stapling_from_file(zelva, prefix, proxy):
    pki = site_pki(prefix, proxy.port)
    pki.index({SERIALS["site"]: "V"})
    d = pki.dir
    run("openssl", "ocsp", "-issuer", "ca.crt", "-cert", "site.crt", "-no_nonce",
        "-reqout", "site.req", cwd=d)
    run("openssl", "ocsp", "-index", "index.txt", "-rsigner", "ca.crt", "-rkey", "ca.key",
        "-CA", "ca.crt", "-ndays", "1", "-reqin", "site.req", "-respout", "site.ocsp", cwd=d)

    sport = start_tls(zelva, "ssl_stapling on;\n"
                             "ssl_stapling_file site.ocsp;\n")

    # Stapled from the first handshake on, and the responder never asked.
    for _ in range(2):
        out = s_client(sport, pki.ca_crt)
        assert "OCSP Response Status: successful" in out and "Cert Status: good" in out
    assert proxy.count() == 0


def test_stapling_file_errors(zelva, prefix):
    prefix.write("conf/bad.ocsp", b"not a response")
    pki = site_pki(prefix, 9)
    for name, text in [("missing.ocsp", "BIO_new_file("), ("bad.ocsp", "d2i_OCSP_RESPONSE_bio(")]:
        r = check_tls_config(zelva, "ssl_stapling on;\n"
                                    f"ssl_stapling_file {name};\n")
        assert r.returncode != 0 and text in r.err


def curl(sport, ca, cert=None, key=None, path="/"):
    cmd = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--cacert", str(ca),
           "--resolve", f"localhost:{sport}:127.0.0.1", f"https://localhost:{sport}{path}"]
    if cert:
        cmd += ["--cert", str(cert), "--key", str(key)]
    out = subprocess.run(cmd, capture_output=True, timeout=30).stdout.decode(errors="replace")
    body, _, code = out.rpartition("\n")
    return int(code or 0), body


@pytest.mark.parametrize("method", METHODS)
def test_client_certificates_checked_by_responder(zelva, prefix, proxy, responder, method):
    pki = site_pki(prefix, proxy.port)
    certs = {name: pki.issue(name, f"{name} client", SERIALS[name], client=True)
             for name in ("good", "revoked", "unknown")}
    pki.index({SERIALS["good"]: "V", SERIALS["revoked"]: "R"})
    responder(pki)

    sport = start_tls(zelva, "ssl_verify_client on;\n"
                             "ssl_client_certificate ca.crt;\n"
                             "ssl_ocsp on;\n"
                             "ssl_ocsp_cache shared:ocsp:1m;\n"
                             "location / { return 200 \"verify $ssl_client_verify\\n\"; }\n",
                             events=f"use {method};")

    code, body = curl(sport, pki.ca_crt, *certs["good"])
    assert (code, body) == (200, "verify SUCCESS\n")
    assert proxy.count() == 1

    cases = [("revoked", "certificate revoked"), ("unknown", "certificate status unknown")]
    for n, (name, reason) in enumerate(cases, start=2):
        code, body = curl(sport, pki.ca_crt, *certs[name])
        assert code == 400 and "The SSL certificate error" in body
        zh.wait_until(log_has(prefix, f"client SSL certificate verify error: {reason}"),
                      what=reason)
        assert proxy.count() == n

    # The second handshake of each finds its answer in the shared cache.
    code, body = curl(sport, pki.ca_crt, *certs["good"])
    assert (code, body) == (200, "verify SUCCESS\n")
    code, _ = curl(sport, pki.ca_crt, *certs["revoked"])
    assert code == 400
    assert proxy.count() == 3
    assert "ssl ocsp cache hit, revoked" in prefix.error_log()


def test_client_check_without_cache_and_failed_responder(zelva, prefix, proxy, responder):
    pki = site_pki(prefix, proxy.port)
    good = pki.issue("good", "good client", SERIALS["good"], client=True)
    pki.index({SERIALS["good"]: "V"})
    responder(pki)
    dead = zh.free_port()

    sport = start_tls(zelva, "ssl_verify_client on;\n"
                             "ssl_client_certificate ca.crt;\n"
                             "ssl_ocsp leaf;\n"
                             "location / { return 200 \"verify $ssl_client_verify\\n\"; }\n")

    # Without a cache every handshake asks.
    for n in (1, 2):
        code, body = curl(sport, pki.ca_crt, *good)
        assert (code, body) == (200, "verify SUCCESS\n")
        assert proxy.count() == n

    # A responder that cannot be reached fails the check, not the server.
    zelva.servers[0].stop("quit")
    sport = start_tls(zelva, "ssl_verify_client on;\n"
                             "ssl_client_certificate ca.crt;\n"
                             "ssl_ocsp on;\n"
                             f"ssl_ocsp_responder http://127.0.0.1:{dead}/ocsp;\n")
    code, body = curl(sport, pki.ca_crt, *good)
    assert code == 400 and "The SSL certificate error" in body
    zh.wait_until(log_has(prefix, "client SSL certificate verify error: "
                                  "certificate status request failed"), what="failed check")


@pytest.mark.parametrize("directive, message", [
    ("ssl_ocsp_cache shared:x:1k;", "OCSP cache \"shared:x:1k\" is too small"),
    ("ssl_ocsp_cache shared:x;", "invalid OCSP cache \"shared:x\""),
    ("ssl_ocsp_cache private:x:1m;", "invalid OCSP cache \"private:x:1m\""),
    ("ssl_ocsp_cache off; ssl_ocsp_cache off;", "is duplicate"),
    ("ssl_ocsp on; ssl_ocsp_responder ftp://x/;",
     "invalid URL prefix in OCSP responder \"ftp://x/\" in \"ssl_ocsp_responder\""),
    ("ssl_verify_client optional_no_ca; ssl_ocsp on;",
     "\"ssl_ocsp\" is incompatible with \"ssl_verify_client optional_no_ca\""),
    ("ssl_ocsp maybe;", "invalid value \"maybe\""),
])
def test_ocsp_configuration_errors(zelva, prefix, directive, message):
    pki = site_pki(prefix, 9)
    r = check_tls_config(zelva, "ssl_client_certificate ca.crt;\n"
                                + directive + "\n")
    assert r.returncode != 0 and message in r.err


def test_stapling_warnings_leave_the_server_running(zelva, prefix):
    # A self-signed certificate has no issuer to ask about.
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout",
        str(prefix.conf_dir / "self.key"), "-out", str(prefix.conf_dir / "self.crt"))
    port, sport = zh.free_port(), zh.free_port()
    r = zelva.test_config(tls_server(port, sport,
                                     "ssl_certificate self.crt;\n"
                                     "ssl_certificate_key self.key;\n"
                                     "ssl_stapling on;\n"))
    assert r.returncode == 0
    assert ("\"ssl_stapling\" ignored, issuer certificate not found for certificate" in r.err
            or "\"ssl_stapling\" ignored, no OCSP responder URL in the certificate" in r.err)


@pytest.mark.parametrize("mode, int_requests", [("on", 1), ("leaf", 0)])
def test_client_chain_checked_up_to_the_root(zelva, prefix, proxy, responder, mode,
                                             int_requests):
    """A leaf under an intermediate: "on" asks about both (each of its own
    issuer's responder), "leaf" about the leaf only."""
    int_proxy = CountingProxy()
    try:
        pki = site_pki(prefix, proxy.port)
        pki.issue("int", "Test Intermediate", 0x3001, ca=True,
                  url=f"http://127.0.0.1:{int_proxy.port}/")
        leaf_crt, leaf_key = pki.issue("leaf", "leaf client", 0x3002, client=True,
                                       issuer="int")
        chain = pki.dir / "leaf-chain.crt"
        chain.write_bytes(leaf_crt.read_bytes() + (pki.dir / "int.crt").read_bytes())
        pki.index({0x3002: "V"}, "leaf-index.txt")
        pki.index({0x3001: "V"}, "int-index.txt")
        responder(pki, "leaf-index.txt", "int")
        responder(pki, "int-index.txt", "ca", int_proxy)

        sport = start_tls(zelva, "ssl_verify_client on;\n"
                                 "ssl_verify_depth 2;\n"
                                 "ssl_client_certificate ca.crt;\n"
                                 f"ssl_ocsp {mode};\n"
                                 "location / { return 200 \"verify $ssl_client_verify\\n\"; }\n")

        code, body = curl(sport, pki.ca_crt, chain, leaf_key)
        assert (code, body) == (200, "verify SUCCESS\n")
        assert proxy.count() == 1
        assert int_proxy.count() == int_requests
    finally:
        int_proxy.close()


def test_resumed_session_is_checked_again(zelva, prefix, proxy, responder):
    """A resumed session keeps the client's certificate but not its verified
    chain: the check builds the chain again and asks again."""
    import ssl

    pki = site_pki(prefix, proxy.port)
    crt, key = pki.issue("good", "good client", SERIALS["good"], client=True)
    pki.index({SERIALS["good"]: "V"})
    responder(pki)

    sport = start_tls(zelva, "ssl_verify_client on;\n"
                             "ssl_client_certificate ca.crt;\n"
                             "ssl_session_cache shared:tls:1m;\n"
                             "ssl_ocsp on;\n"
                             "location / {\n"
                             "    return 200 \"$ssl_session_reused $ssl_client_verify\\n\";\n"
                             "}\n")

    ctx = ssl.create_default_context(cafile=str(pki.ca_crt))
    ctx.load_cert_chain(str(crt), str(key))
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2

    session = None
    bodies = []
    for _ in range(2):
        raw = socket.create_connection(("127.0.0.1", sport), timeout=10)
        with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            session = s.session
        resp, _ = zh.parse_response(data, closed=True)
        bodies.append((resp.status, resp.body))

    assert bodies == [(200, b". SUCCESS\n"), (200, b"r SUCCESS\n")]
    assert proxy.count() == 2


def test_stapling_responder_by_name_without_resolver(zelva, prefix, proxy, responder):
    """A responder named by host: without a `resolver` the addresses found
    when the configuration was read are used, with a warning; a path gets
    its slash before the request."""
    pki = site_pki(prefix, proxy.port)
    pki.index({SERIALS["site"]: "V"})
    responder(pki)
    proxy.strip = b"/ocsp"

    sport = start_tls(zelva, "ssl_trusted_certificate ca.crt;\n"
                             "ssl_stapling on;\n"
                             f"ssl_stapling_responder http://localhost:{proxy.port}/ocsp;\n")

    assert "OCSP response: no response sent" in s_client(sport, pki.ca_crt)
    zh.wait_until(log_has(prefix, "ssl ocsp response, good"), what="answer")
    assert "no resolver defined to resolve localhost" in prefix.error_log()

    out = s_client(sport, pki.ca_crt)
    assert "Cert Status: good" in out
    request = proxy.requests[-1].decode()
    assert request.startswith("GET /ocsp/") and request.endswith("\r\nHost: localhost\r\n\r\n")
