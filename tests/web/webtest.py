# Shared by the page's script tests: captures written here, the terminal program serving them on
# a loopback port, and plain HTTP to it. Only 127.0.0.1 is ever contacted.
import http.client
import os
import re
import signal
import struct
import subprocess
import threading
import time

LAN = bytes([192, 168, 0, 5])
REMOTE = bytes([203, 0, 113, 7])


def write_capture(path, frames):
    """frames: (seconds since the capture's start, wire length, download?) in time order."""
    start = 1765800000
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65536, 1))  # Ethernet
        for at, length, down in frames:
            frame = bytearray(34)
            frame[12] = 0x08
            frame[26:30] = REMOTE if down else LAN
            frame[30:34] = LAN if down else REMOTE
            sec = start + int(at)
            usec = int(round((at - int(at)) * 1e6))
            f.write(struct.pack("<IIII", sec, usec, len(frame), length))
            f.write(frame)


def steady_download(seconds, bytes_per_second, frames_per_second=10, upload_share=0.05, begin=0.0):
    out = []
    size = max(60, bytes_per_second // frames_per_second)
    for i in range(int(seconds * frames_per_second)):
        at = begin + i / frames_per_second
        out.append((at, size, True))
        if upload_share and i % 5 == 0:
            out.append((at + 0.001, max(60, int(size * upload_share * 5)), False))
    return out


class Service:
    """The terminal program replaying a capture and serving it; stopped by stop() or the context."""

    def __init__(self, binary, settings, replay, listen="127.0.0.1:0", extra=()):
        self.proc = subprocess.Popen(
            [binary, "--headless", "--settings", settings, "--replay", replay, "--listen", listen, *extra],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.err = []
        self.port = None
        found = threading.Event()

        def read():
            for line in self.proc.stderr:
                self.err.append(line)
                m = re.search(r"serving on https?://127\.0\.0\.1:(\d+)/", line)
                if m and not found.is_set():
                    self.port = int(m.group(1))
                    found.set()
            found.set()

        self._reader = threading.Thread(target=read, daemon=True)
        self._reader.start()
        found.wait(60)
        if self.port is None:
            self.stop()
            raise RuntimeError("the service did not start: " + "".join(self.err))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stderr and self._reader.is_alive():
            self._reader.join(5)
        if self.proc.stderr:
            self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def request(port, path, method="GET", headers=None, timeout=10):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request(method, path, headers=headers or {})
        r = c.getresponse()
        return r.status, r.getheaders(), r.read()
    finally:
        c.close()


def wait_for(what, timeout=30, step=0.1):
    """Polls `what` until it returns something true, or raises after the deadline."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        last = what()
        if last:
            return last
        time.sleep(step)
    raise TimeoutError("gave up waiting (last: %r)" % (last,))


def write_ini(folder, text):
    with open(os.path.join(folder, "tarnwick.ini"), "w") as f:
        f.write(text)
