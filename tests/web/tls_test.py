#!/usr/bin/python3
# The service over TLS ([Service] certificate and key, PEM): a self-signed certificate made here
# with openssl, the page and the figures over HTTPS only, and the session cookie marked Secure.
# Usage: tls_test.py TARNWICK_BINARY   (exit 77: no openssl here)
import http.client
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webtest  # noqa: E402

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/bin/tarnwick"
TOKEN = "tls-household-token"


class Tls(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        self.cert, self.key = os.path.join(d, "gateway.crt"), os.path.join(d, "gateway.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)

    def tearDown(self):
        self.dir.cleanup()

    def start(self, extra_ini=""):
        d = self.dir.name
        webtest.write_ini(d, "[System]\nuse192=1\nlastshut=-1\n[Service]\ntoken=%s\n%s" % (TOKEN, extra_ini))
        capture = os.path.join(d, "house.pcap")
        webtest.write_capture(capture, webtest.steady_download(60, 20000))
        return webtest.Service(BINARY, d, capture)

    def https(self, port, path, method="GET", headers=None):
        context = ssl.create_default_context(cafile=self.cert)
        c = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10)
        try:
            c.request(method, path, headers=headers or {})
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            c.close()

    def test_page_figures_and_a_secure_cookie_over_tls(self):
        with self.start("certificate=%s\nkey=%s\n" % (self.cert, self.key)) as s:
            self.assertTrue(any("serving on https://127.0.0.1:" in line for line in s.err))
            status, headers, body = self.https(s.port, "/")
            self.assertEqual(status, 200)
            self.assertIn(b"<title>Tarnwick</title>", body)
            status, headers, _ = self.https(s.port, "/session", "POST", {"Authorization": "Bearer " + TOKEN})
            self.assertEqual(status, 204)
            cookie = headers["Set-Cookie"]
            self.assertIn("; Secure", cookie)
            self.assertIn("HttpOnly", cookie)
            status = webtest.wait_for(lambda: (lambda a: a[0] if a[0] == 200 else None)(
                self.https(s.port, "/status", headers={"Cookie": cookie.split(";")[0]})))
            self.assertEqual(status, 200)
            # Plain HTTP on the TLS port gets no page and no figures.
            try:
                plain = webtest.request(s.port, "/status", headers={"Authorization": "Bearer " + TOKEN})[0]
            except (http.client.HTTPException, OSError):
                plain = None
            self.assertNotEqual(plain, 200)

    def test_a_missing_key_is_refused_at_the_start(self):
        d = self.dir.name
        webtest.write_ini(d, "[System]\nuse192=1\nlastshut=-1\n[Service]\ntoken=%s\ncertificate=%s\n" % (TOKEN, self.cert))
        capture = os.path.join(d, "house.pcap")
        webtest.write_capture(capture, webtest.steady_download(5, 20000))
        r = subprocess.run([BINARY, "--headless", "--settings", d, "--replay", capture, "--listen", "127.0.0.1:0"],
                           capture_output=True, text=True, timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("key", r.stderr)


if __name__ == "__main__":
    if not shutil.which("openssl"):
        print("skipped: openssl is not installed")
        sys.exit(77)
    sys.exit(0 if unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result.wasSuccessful() else 1)
