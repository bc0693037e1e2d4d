#!/usr/bin/python3
# The household page in a real browser (Debian's chromium, headless, driven through chromedriver
# by the system's python3-selenium) against the terminal program serving a replayed capture on
# 127.0.0.1: it loads without console errors and asks no other host; every figure's data-value is
# the /status of the same tick; the level and restriction change as the replay crosses the
# throttle; the loss of the service shows "Stale" and its return recovers by itself; a service
# with a token asks for it once and keeps a session cookie the browser's scripts cannot read; the
# Devices section shows what GET /devices answers for today and this month, names a device through
# the page's own form, fits a phone, and shows the devices event's live rates where the monitor
# sends them.
# Usage: browser_test.py TARNWICK_BINARY [--screenshots DIR]   (exit 77: no browser here)
import argparse
import calendar
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webtest  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as DriverService
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.select import Select
except ImportError:
    webdriver = None

ARGS = None

# Bucket figures that make the replay cross the throttle after about 20 s: 4 MB in a bucket whose
# throttle is at 6 MB, 100 KB/s coming in and 1000 B/s recharging.
BUCKET_INI = ("[System]\nuse192=1\nfaprecharge=1000\nfapmaxonp=10000000\nfapmaxoffp=10000000\ntsht=6000000\n"
              "fapbytes=4000000\nlastshut=-1\n")
TOKEN = "kitchen-wall-3f9a1c"
LAPTOP = "02:11:22:33:44:01"
PHONE = "02:11:22:33:44:02"


def local_minute():
    """The current minute on the service's scale: local wall-clock minutes since 1970."""
    return calendar.timegm(time.localtime()[:6] + (0, 0, 0)) // 60


def add_device_history(db):
    """Today's use of two devices (and the household's totals above them) in a history file that
    the program has made: rows as the device recorder books them, in its tables."""
    now = local_minute()
    hour, day = now - now % 60, now - now % 1440
    con = sqlite3.connect(db)
    try:
        used = {LAPTOP: (7000000, 400000), PHONE: (2500000, 90000)}
        for mac, (down, up) in used.items():
            for table, t in (("device_hour", hour), ("device_day", day)):
                con.execute("INSERT OR REPLACE INTO %s (device, t, down, up) VALUES (?, ?, ?, ?)" % table, (mac, t, down, up))
        con.execute("INSERT OR REPLACE INTO device (device, first, last, addresses) VALUES (?, ?, ?, ?)",
                    (LAPTOP, now, now, "192.168.0.10 2001:db8::1:1"))
        con.execute("INSERT OR REPLACE INTO device (device, first, last, addresses) VALUES (?, ?, ?, ?)",
                    (PHONE, now, now, "192.168.0.11"))
        down = sum(d for d, _ in used.values()) + 500000
        up = sum(u for _, u in used.values()) + 10000
        for table, t in (("hour", hour), ("day", day)):
            con.execute("INSERT OR REPLACE INTO %s (t, seconds, minutes, down, up, bucket, fill, peak, max, throttle, throttled, "
                        "cutoff, offpeak, throttled_minutes, cutoff_minutes, offpeak_minutes, last) "
                        "VALUES (?, 60, 1, ?, ?, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ?)" % table, (t, down, up, now))
        con.commit()
    finally:
        con.close()


def browser(user_data, width, height):
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    # Only the page's loopback address is ever contacted.
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-default-apps", "--user-data-dir=" + user_data, "--window-size=%d,%d" % (width, height)):
        opts.add_argument(a)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=DriverService(CHROMEDRIVER), options=opts)


def lookup(status, path):
    v = status
    for key in path.split("."):
        if not isinstance(v, dict) or key not in v:
            return None
        v = v[key]
    return v


def same(raw, v):
    """A data-value (text) against the JSON value of /status."""
    if v is None:
        return raw == ""
    if isinstance(v, bool):
        return raw == ("true" if v else "false")
    if isinstance(v, (int, float)):
        try:
            return float(raw) == float(v)
        except ValueError:
            return False
    return raw == str(v)


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.user_data = tempfile.TemporaryDirectory()
        cls.driver = browser(cls.user_data.name, 1280, 800)
        cls.driver.set_page_load_timeout(30)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.user_data.cleanup()
        cls.dir.cleanup()

    def folder(self, name, ini):
        d = os.path.join(self.dir.name, name)
        os.makedirs(d, exist_ok=True)
        webtest.write_ini(d, ini)
        return d

    def capture(self, folder, seconds=90):
        path = os.path.join(folder, "house.pcap")
        webtest.write_capture(path, webtest.steady_download(seconds, 100000))
        return path

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def state(self):
        return self.js("return document.getElementById('connection').dataset.state")

    def wait_state(self, state, timeout=30):
        webtest.wait_for(lambda: self.state() == state, timeout)

    def values(self):
        return self.js("return Array.from(document.querySelectorAll('[data-field]'))"
                       ".map(e => [e.dataset.field, e.dataset.value])")

    def leave_page(self):
        """Leaves the page of an earlier test (whose service is gone) and forgets its log."""
        self.driver.get("about:blank")
        self.driver.get_log("browser")

    def severe_console(self, allow=()):
        return [e for e in self.driver.get_log("browser")
                if e["level"] == "SEVERE" and not any(a in e["message"] for a in allow)]

    def screenshot(self, name, width, height, mobile=False):
        # A headless window is at least 500 pixels wide: a phone's screen is emulated instead.
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})
        # The size a screenshot is taken at; the page's width itself is asserted where it matters
        # (no sideways scrolling on a phone). When the emulated size does not take, the picture is
        # still taken, and what stood wider than the screen is said.
        try:
            webtest.wait_for(lambda: self.js("return window.innerWidth") == width, 30)
        except TimeoutError:
            print("screenshot %s: the page is %s px wide at an emulated %d px; wider: %s" % (
                name, self.js("return window.innerWidth"), width,
                self.js("return Array.from(document.querySelectorAll('body *'))"
                        ".filter(e => e.getBoundingClientRect().right > %d).slice(0, 8)"
                        ".map(e => e.tagName + '#' + e.id + '.' + e.className + ' ' + (e.textContent || '').slice(0, 40))" % (width + 1))),
                file=sys.stderr)
        # One more tick drawn at the new size.
        tick = self.js("return document.querySelector('[data-field=time]').dataset.value")
        webtest.wait_for(lambda: self.js("return document.querySelector('[data-field=time]').dataset.value") != tick, 10)
        folder = ARGS.screenshots or self.dir.name
        self.assertTrue(self.driver.save_screenshot(os.path.join(folder, name)))

    def compare_with_status(self, port):
        """Each figure's data-value is /status at the same tick (the page's tick time tells which)."""
        for _ in range(40):
            page = dict(self.values())
            _, _, body = webtest.request(port, "/status")
            status = json.loads(body)
            if status["time"] != page["time"]:
                continue
            for field, raw in page.items():
                self.assertTrue(same(raw, lookup(status, field)), "%s: page %r, /status %r" % (field, raw, lookup(status, field)))
            return page
        self.fail("the page never showed the tick /status answered")

    def test_1_figures_level_stale_and_recovery(self):
        d = self.folder("open", BUCKET_INI)
        service = webtest.Service(ARGS.binary, d, self.capture(d))
        try:
            self.driver.get("http://127.0.0.1:%d/" % service.port)
            self.wait_state("live")
            self.assertEqual(self.driver.title, "Tarnwick")
            self.assertEqual(self.severe_console(), [])
            # Every file came from the service itself.
            origin = "http://127.0.0.1:%d/" % service.port
            names = self.js("return performance.getEntriesByType('resource').map(e => e.name)")
            self.assertTrue(names)
            for n in names:
                self.assertTrue(n.startswith(origin), n)

            # Before the throttle: "none" in the window's lime.
            restriction = self.driver.find_element(By.ID, "restriction")
            self.assertEqual(restriction.get_attribute("data-value"), "none")
            self.assertEqual(self.js("return getComputedStyle(document.getElementById('level-fill')).backgroundColor"),
                             "rgb(0, 255, 0)")
            first_level = float(self.driver.find_element(By.ID, "level-percent").get_attribute("data-value"))

            page = self.compare_with_status(service.port)
            self.assertGreaterEqual(len(page), 20)

            # The replay crosses the throttle: the bar turns yellow and says so.
            webtest.wait_for(lambda: restriction.get_attribute("data-value") == "THROTTLED", 60, 0.25)
            self.assertEqual(restriction.text, "THROTTLED")
            self.assertEqual(self.driver.find_element(By.ID, "level-bar").get_attribute("data-restriction"), "THROTTLED")
            self.assertEqual(self.js("return getComputedStyle(document.getElementById('level-fill')).backgroundColor"),
                             "rgb(255, 255, 0)")
            self.assertLess(float(self.driver.find_element(By.ID, "level-percent").get_attribute("data-value")), first_level)
            # A passed limit reads "now", as in the monitor window, and its time counts to its end.
            field = lambda name: self.driver.find_element(By.CSS_SELECTOR, '[data-field="%s"]' % name)
            webtest.wait_for(lambda: field("bytes_to_throttle").text == "now", 10, 0.25)
            self.assertRegex(field("time_to_throttle_seconds").text, r"^now( \(ends in \d\d:\d\d:\d\d\))?$")
            self.assertNotEqual(field("bytes_to_cut_off").text, "now")
            # The service's alerts (the throttle's beginning, at least) are listed as they come.
            webtest.wait_for(lambda: self.js("return Array.from(document.querySelectorAll('#alerts li strong'))"
                                             ".some(e => /throttl/i.test(e.textContent))"), 20)
            self.assertFalse(self.driver.find_element(By.ID, "no-alerts").is_displayed())
            self.assertEqual(self.severe_console(), [])

            # A phone and a desktop, light and dark.
            self.screenshot("web-desktop.png", 1280, 800)
            self.screenshot("web-phone.png", 360, 740, mobile=True)
            self.assertLessEqual(self.js("return document.documentElement.scrollWidth"), 360)  # no sideways scrolling
            self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                        {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
            self.screenshot("web-phone-dark.png", 360, 740, mobile=True)
            self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
            self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

            # The keyboard's first stop skips to the figures.
            self.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.TAB)
            self.assertEqual(self.driver.switch_to.active_element.get_attribute("href"), origin + "#main")

            # The service goes away: the page says the figures are stale and why.
            port = service.port
            service.stop()
            self.wait_state("stale", 20)
            self.assertIn("Stale", self.driver.find_element(By.ID, "connection").text)
            self.assertIn("stale", self.driver.find_element(By.ID, "main").get_attribute("class"))
        finally:
            service.stop()

        # It comes back on the same address: the page recovers without being reloaded.
        restarted = webtest.Service(ARGS.binary, d, self.capture(d, 30), "127.0.0.1:%d" % port)
        try:
            self.wait_state("live", 60)
            self.assertNotIn("stale", self.driver.find_element(By.ID, "main").get_attribute("class"))
        finally:
            restarted.stop()

    def test_2_token_asked_once_then_a_session_cookie(self):
        d = self.folder("token", BUCKET_INI + "[Service]\ntoken=%s\n" % TOKEN)
        service = webtest.Service(ARGS.binary, d, self.capture(d, 60))
        try:
            self.leave_page()
            self.driver.delete_all_cookies()
            self.driver.get("http://127.0.0.1:%d/" % service.port)
            self.wait_state("token")
            token_page = self.driver.find_element(By.ID, "token-page")
            self.assertTrue(token_page.is_displayed())
            field = self.driver.find_element(By.ID, "token-input")
            self.assertEqual(self.driver.switch_to.active_element, field)

            field.send_keys("not-the-token" + Keys.ENTER)
            webtest.wait_for(lambda: self.driver.find_element(By.ID, "token-error").text, 10)
            self.assertIn("not the service's access token", self.driver.find_element(By.ID, "token-error").text)

            field.clear()
            field.send_keys(TOKEN + Keys.ENTER)
            self.wait_state("live")
            self.assertFalse(token_page.is_displayed())
            self.assertEqual(self.js("return document.cookie"), "")  # HttpOnly: no script reads it
            cookies = {c["name"]: c for c in self.driver.get_cookies()}
            session = cookies["tarnwick_session"]
            self.assertTrue(session["httpOnly"])
            self.assertEqual(session["sameSite"], "Strict")
            self.assertIn("expiry", session)  # limited lifetime
            # Only the refusals of the missing and the wrong token were logged.
            self.assertEqual(self.severe_console(allow=("401",)), [])

            # The same browser comes back later: no question asked.
            self.driver.get("http://127.0.0.1:%d/" % service.port)
            self.wait_state("live")
            self.assertFalse(self.driver.find_element(By.ID, "token-page").is_displayed())

            # The cookie opens the API as the bearer token does; programs keep using the token.
            cookie = "tarnwick_session=" + session["value"]
            self.assertEqual(webtest.request(service.port, "/status", headers={"Cookie": cookie})[0], 200)
            self.assertEqual(webtest.request(service.port, "/status", headers={"Authorization": "Bearer " + TOKEN})[0], 200)
            self.assertEqual(webtest.request(service.port, "/status")[0], 401)

            # The history bars of today: one per hour.
            webtest.wait_for(lambda: self.js("return document.querySelectorAll('#history-table tbody tr').length") == 24, 20)
            self.assertTrue(self.driver.find_element(By.ID, "history-note").text)
        finally:
            service.stop()

    def test_3_a_monthly_allowance(self):
        d = self.folder("allowance", "[System]\nuse192=1\nlastshut=-1\n[Allowance]\nkind=allowance\nallowance=1\n"
                                     "billingday=1\n")
        with webtest.Service(ARGS.binary, d, self.capture(d, 60)) as service:
            self.leave_page()
            self.driver.get("http://127.0.0.1:%d/" % service.port)
            self.wait_state("live")
            self.assertTrue(self.driver.find_element(By.ID, "allowance").is_displayed())
            self.assertFalse(self.driver.find_element(By.ID, "bucket").is_displayed())
            self.assertEqual(self.driver.find_element(By.ID, "level-percent").get_attribute("data-field"),
                             "allowance.level_percent")
            page = self.compare_with_status(service.port)
            self.assertIn("allowance.used_bytes", page)
            self.assertNotEqual(page["allowance.used_bytes"], "")
            self.assertEqual(self.severe_console(), [])

    def test_4_history_bars_from_the_history(self):
        d = self.folder("history", BUCKET_INI)
        # Eight hours counted into the usage history by a fast replay (a frame a second, the
        # rate changing by the hour), then served.
        day = os.path.join(d, "day.pcap")
        frames = []
        for hour in range(8):
            frames += webtest.steady_download(3600, 20000 * (1 + (hour * 5) % 7), 1, 0.05, hour * 3600)
        webtest.write_capture(day, frames)
        subprocess.run([ARGS.binary, "--headless", "--settings", d, "--replay", day, "--fast"],
                       check=True, capture_output=True, timeout=120)
        with webtest.Service(ARGS.binary, d, self.capture(d, 60)) as service:
            _, _, body = webtest.request(service.port, "/history?by=hour")
            counted = [r for r in json.loads(body)["rows"] if r["down"] > 0]
            self.assertTrue(counted, body)
            row = counted[0]
            self.leave_page()
            self.driver.get("http://127.0.0.1:%d/" % service.port)
            self.wait_state("live")
            self.js("document.getElementById('history-date').value = arguments[0]", row["start"][:10])
            self.driver.find_element(By.CSS_SELECTOR, "#history-form button").click()
            shown = ("return Array.from(document.querySelectorAll('#history-table tbody tr'))"
                     ".filter(tr => tr.cells[0].textContent === arguments[0]).map(tr => tr.cells[1].dataset.value)[0]")
            webtest.wait_for(lambda: self.js(shown, row["start"]) == str(row["down"]), 20)
            self.assertEqual(self.js("return document.querySelectorAll('#history-table tbody tr').length"), 24)
            if ARGS.screenshots:
                card = self.driver.find_element(By.ID, "history-heading").find_element(By.XPATH, "..")
                self.driver.execute_script("arguments[0].scrollIntoView()", card)
                card.screenshot(os.path.join(ARGS.screenshots, "web-history.png"))
            self.assertEqual(self.severe_console(), [])

    def test_5_devices_from_the_history_and_a_name_given(self):
        d = self.folder("devices", BUCKET_INI + "[Devices]\nreversedns=0\noui=%s\n" % os.path.join(self.dir.name, "no-oui.txt"))
        # The history file as the program makes it, then today's device rows in it.
        small = os.path.join(d, "small.pcap")
        webtest.write_capture(small, webtest.steady_download(5, 1000))
        subprocess.run([ARGS.binary, "--headless", "--settings", d, "--replay", small, "--fast"],
                       check=True, capture_output=True, timeout=120)
        add_device_history(os.path.join(d, "tarnwick-history.db"))
        with webtest.Service(ARGS.binary, d, self.capture(d, 120)) as service:
            self.leave_page()
            self.driver.get("http://127.0.0.1:%d/" % service.port)
            self.wait_state("live")
            rows = ("return Array.from(document.querySelectorAll('#device-list li')).map(li => "
                    "[li.dataset.key, li.querySelector('.device-name').textContent, li.dataset.down, li.dataset.up])")
            webtest.wait_for(lambda: len(self.js(rows)) >= 2, 20)
            day = time.strftime("%Y-%m-%d")
            _, _, body = webtest.request(service.port, "/devices?from=%s&to=%s" % (day, day))
            served = json.loads(body)
            shown = {key: (name, down, up) for key, name, down, up in self.js(rows)}
            # The two devices of the file (a monitor that counts each device adds the replay's
            # own, whose bytes grow meanwhile).
            ours = [dev for dev in served["devices"] if dev["mac"] in (LAPTOP, PHONE)]
            self.assertEqual([dev["mac"] for dev in ours], [LAPTOP, PHONE])
            for dev in ours:
                self.assertEqual(shown[dev["mac"]], (dev["name"], str(dev["downloaded_bytes"]), str(dev["uploaded_bytes"])))
            self.assertEqual([k for k, *_ in self.js(rows) if k in (LAPTOP, PHONE)], [LAPTOP, PHONE])  # the most used first
            share = self.js("return document.querySelector('#device-list li[data-key=\"%s\"] .share-fill').style.width" % PHONE)
            shown_share = self.js("return document.querySelector('#device-list li[data-key=\"%s\"] .device-share').textContent" % PHONE)
            self.assertGreater(float(share.rstrip("%")), 0)
            # The bar is the share the row says (written with at most one decimal).
            self.assertAlmostEqual(float(shown_share.rstrip(" %")), float(share.rstrip("%")), delta=0.051)

            # This month: the same devices at least with today's bytes.
            Select(self.driver.find_element(By.ID, "devices-period")).select_by_value("month")
            webtest.wait_for(lambda: "This month" in self.driver.find_element(By.CSS_SELECTOR, "#device-list .device-period").text, 20)

            # Name... opens a small form in the row; the name is written and the list shows it.
            laptop = self.driver.find_element(By.CSS_SELECTOR, '#device-list li[data-key="%s"]' % LAPTOP)
            laptop.find_element(By.CSS_SELECTOR, ".device-rename").click()
            field = laptop.find_element(By.CSS_SELECTOR, ".device-name-form input")
            self.assertEqual(self.driver.switch_to.active_element, field)
            self.screenshot_devices(360, 740, "web-devices.png")
            field.send_keys(Keys.CONTROL, "a")
            field.send_keys("Kitchen laptop" + Keys.ENTER)
            webtest.wait_for(lambda: laptop.find_element(By.CSS_SELECTOR, ".device-name").text == "Kitchen laptop", 20)
            self.assertFalse(laptop.find_element(By.CSS_SELECTOR, ".device-name-form").is_displayed())
            with open(os.path.join(d, "tarnwick.ini")) as f:
                self.assertIn("%s=Kitchen laptop" % LAPTOP, f.read())
            names = [x["name"] for x in json.loads(webtest.request(service.port, "/devices")[2])["devices"]]
            self.assertIn("Kitchen laptop", names)
            # A name the settings refuse is said in the row, and nothing is written.
            laptop.find_element(By.CSS_SELECTOR, ".device-rename").click()
            self.js("arguments[0].value = 'x'.repeat(64) + 'y'; arguments[0].removeAttribute('maxlength')", field)
            field.send_keys(Keys.ENTER)
            webtest.wait_for(lambda: laptop.find_element(By.CSS_SELECTOR, ".device-name-form .error").text, 20)
            self.assertIn("64", laptop.find_element(By.CSS_SELECTOR, ".device-name-form .error").text)
            field.send_keys(Keys.ESCAPE)
            self.assertFalse(laptop.find_element(By.CSS_SELECTOR, ".device-name-form").is_displayed())
            self.assertEqual(self.severe_console(allow=("400",)), [])

    def screenshot_devices(self, width, height, name):
        """The Devices section on a phone, with its name form open: no sideways scrolling, in light
        and dark mode; the light one is kept as a picture."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": True})
        try:
            webtest.wait_for(lambda: self.js("return window.innerWidth") == width, 30)
            for scheme in ("light", "dark"):
                self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                            {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
                self.assertLessEqual(self.js("return document.documentElement.scrollWidth"), width, scheme)
                card = self.driver.find_element(By.ID, "devices")
                self.js("arguments[0].scrollIntoView()", card)
                if scheme == "light" and ARGS.screenshots:
                    card.screenshot(os.path.join(ARGS.screenshots, name))
                if scheme == "dark":
                    # The dark card, not the light one.
                    self.assertNotEqual(self.js("return getComputedStyle(arguments[0]).backgroundColor", card), "rgb(255, 255, 255)")
        finally:
            self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
            self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def test_6_live_rates_from_the_devices_event(self):
        d = self.folder("live", BUCKET_INI)
        with webtest.Service(ARGS.binary, d, self.capture(d, 60)) as service:
            self.leave_page()
            self.driver.get("http://127.0.0.1:%d/" % service.port)
            self.wait_state("live")
            # The engine sends the event every 5 ticks while it counts each device.
            webtest.wait_for(lambda: self.js("return document.getElementById('devices').dataset.live") == "true", 15)
            rate = ("return Array.from(document.querySelectorAll('#device-list .device-rate'))"
                    ".map(e => Number(e.dataset.down || 0)).reduce((a, b) => Math.max(a, b), 0)")
            webtest.wait_for(lambda: self.js(rate) > 0, 20)
            self.assertIn("/s down", self.driver.find_element(By.CSS_SELECTOR, "#device-list .device-rate").text)
            self.assertEqual(self.severe_console(), [])

def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("binary")
    p.add_argument("--screenshots")
    ARGS = p.parse_args()
    if webdriver is None or not os.path.exists(CHROMIUM) or not os.path.exists(CHROMEDRIVER):
        print("skipped: chromium, chromium-driver or python3-selenium is not installed")
        return 77
    result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
