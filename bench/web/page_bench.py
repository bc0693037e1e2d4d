#!/usr/bin/python3
# The household page's weight and the browser's memory under a fast event stream: Debian's
# chromium (headless, through chromedriver and python3-selenium) opens the page of
# web_events_tool, which serves made-up figures at RATE events a second (10: ten times a real
# service) for MINUTES minutes. Prints the page's bytes on the wire (gzip) and uncompressed, the
# time to the first figures, and the JavaScript heap (after a forced collection), the DOM nodes
# and the event listeners each minute.
# Usage: page_bench.py BUILD_DIR [RATE] [MINUTES]
import http.client
import os
import re
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as DriverService

build = sys.argv[1] if len(sys.argv) > 1 else "build"
rate = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
minutes = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0

tool = subprocess.Popen([os.path.join(build, "bin", "web_events_tool"), str(rate), str(minutes * 60 + 60)],
                        stdout=subprocess.PIPE, text=True)
port = int(re.search(r":(\d+)/", tool.stdout.readline()).group(1))


def get(path, gz):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", path, headers={"Accept-Encoding": "gzip"} if gz else {})
    r = c.getresponse()
    body = r.read()
    c.close()
    return body


files = ["/", "/app.js", "/style.css", "/chart.min.js", "/favicon.ico"]
wire = sum(len(get(f, True)) for f in files)
plain = sum(len(get(f, False)) for f in files)
print("page weight: %.1f KB on the wire (gzip), %.1f KB uncompressed, %d files" % (wire / 1024, plain / 1024, len(files)))

user_data = tempfile.TemporaryDirectory()
opts = webdriver.ChromeOptions()
opts.binary_location = "/usr/bin/chromium"
for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
          "--disable-background-networking", "--disable-component-update", "--disable-sync",
          "--user-data-dir=" + user_data.name, "--window-size=1280,800", "--js-flags=--expose-gc"):
    opts.add_argument(a)
driver = webdriver.Chrome(service=DriverService("/usr/bin/chromedriver"), options=opts)
try:
    driver.execute_cdp_cmd("Performance.enable", {})
    t0 = time.monotonic()
    driver.get("http://127.0.0.1:%d/" % port)
    while driver.execute_script("return document.getElementById('connection').dataset.state") != "live":
        time.sleep(0.02)
    seen = time.monotonic() - t0
    mark = driver.execute_script(
        "const m = performance.getEntriesByName('tarnwick-first-figures'); return m.length ? m[0].startTime : null")
    print("first figures: %.0f ms after navigation (page's own mark), %.0f ms seen by the driver" % (mark, seen * 1000))

    def sample():
        driver.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
        m = {x["name"]: x["value"] for x in driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]}
        return m["JSHeapUsedSize"] / 1048576, int(m["Nodes"]), int(m["JSEventListeners"])

    print("minute  JS heap MB  DOM nodes  listeners")
    rows = []
    for minute in range(int(minutes) + 1):
        if minute:
            time.sleep(60)
        rows.append(sample())
        print("%6d  %10.2f  %9d  %9d" % (minute, *rows[-1]), flush=True)
    first = rows[1] if len(rows) > 2 else rows[0]  # after the chart's window has filled
    print("growth from minute %d to %d: %+.2f MB heap, %+d DOM nodes" %
          (1 if len(rows) > 2 else 0, len(rows) - 1, rows[-1][0] - first[0], rows[-1][1] - first[1]))
finally:
    driver.quit()
    tool.terminate()
    tool.wait()
