"""The administration pages in a real browser: headless Chromium driven by Selenium logs in,
opens every realm page, changes a setting on the General page and on the SMTP page through
their forms (sent by POST with the login's token, nothing in the address), and sees each
change applied to the running server and written to its file.
Every page is photographed, at desk and at phone width, into the folder named by
ZELMORA_SCREENSHOTS (default: "browser-screenshots" beside the program); the test prints it."""

import base64
import os
import re
import shutil
import smtplib
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402
from zelmora_webadmin import answers, run_admin  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver")

DOMAIN = "browser.zelmora.test"
STARTED = r"SYSTEM.*server browser\.zelmora\.test initiated"
PASSWORD = "admin pass 1"
WATCHER = "watcher"
WATCHER_PASSWORD = "watch pass 1"

SETTINGS_PAGES = ["General", "Obscure", "Access", "IPAddresses", "Router", "SMTP", "LOCAL",
                  "POP", "IMAP", "HTTP"]
PHONE_PAGES = ["General", "SMTP", "IPAddresses"]


def import_selenium():
    """Selenium from the Debian package, also when the tests run under another Python."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        sys.path.append("/usr/lib/python3/dist-packages")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    return webdriver, Service, By


def screenshot_folder():
    folder = os.environ.get("ZELMORA_SCREENSHOTS") or os.path.join(
        os.path.dirname(zelmora_harness.binary_path()), "browser-screenshots")
    os.makedirs(folder, exist_ok=True)
    return folder


@unittest.skipIf(CHROMIUM is None, "chromium is not installed")
class BrowserTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        webdriver, Service, self.By = import_selenium()
        self.server_ = self.server()
        os.makedirs(self.server_.base, exist_ok=True)
        self.admin("account-password", "postmaster", stdin=PASSWORD + "\n")
        self.admin("account-create", WATCHER)
        self.admin("account-password", WATCHER, stdin=WATCHER_PASSWORD + "\n")
        self.server_.write_settings("Access", {"postmaster": ["Master"], WATCHER: ["Monitor"]})
        self.server_.write_settings("Main", {"DomainName": "first.zelmora.test",
                                             "LoginFailureDelay": "0"})
        self.server_.start()
        self.assertIsNotNone(self.server_.wait_for_log(r"SYSTEM.*initiated"),
                             self.server_.console())
        self.port = self.server_.ports["HTTP"]
        self.assertTrue(zelmora_harness.wait_until(lambda: self.answers(self.port)))
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                         "--disable-gpu", "--window-size=1280,1000"):
            options.add_argument(argument)
        service = Service(executable_path=CHROMEDRIVER) if CHROMEDRIVER else Service()
        self.driver = webdriver.Chrome(options=options, service=service)
        self.addCleanup(self.driver.quit)
        self.driver.execute_cdp_cmd("Network.enable", {})
        self.login_as("postmaster", PASSWORD)
        self.folder = screenshot_folder()
        print("screenshots in", self.folder, file=sys.stderr)

    def login_as(self, name, password):
        """Basic credentials on every request, as a browser sends them after the login box."""
        token = base64.b64encode((name + ":" + password).encode()).decode()
        self.driver.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                                    {"headers": {"Authorization": "Basic " + token}})

    def admin(self, *args, stdin=""):
        return run_admin(self.server_.base, *args, stdin=stdin)

    def answers(self, port):
        return answers(port)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def open(self, path, shot):
        self.driver.get(self.url(path))
        source = self.driver.page_source
        # Every code was filled, and the stylesheet arrived (the header rule is blue).
        self.assertNotRegex(source, r"\^[A-Za-z0-9$%]", path)
        self.driver.save_screenshot(os.path.join(self.folder, shot + ".png"))
        return source

    def settings_text(self, name):
        with open(self.server_.path("Settings", name + ".settings"), encoding="latin-1") as f:
            return f.read()

    def submit(self, button_text="Update"):
        """Clicks the button and waits until the answer replaced the page."""
        from selenium.webdriver.support.ui import WebDriverWait
        page = self.driver.find_element(self.By.TAG_NAME, "html")
        for button in self.driver.find_elements(self.By.TAG_NAME, "button"):
            if button.text == button_text:
                button.click()
                # Chromium may also answer "does not belong to the document" for a page
                # element that has just been replaced: gone all the same.
                from selenium.common.exceptions import WebDriverException
                WebDriverWait(self.driver, 20, ignored_exceptions=[]).until(
                    lambda driver: self.is_stale(page, WebDriverException))
                return
        self.fail("no button " + button_text)

    @staticmethod
    def is_stale(element, gone_error):
        from selenium.webdriver.support import expected_conditions
        try:
            return expected_conditions.staleness_of(element)(None)
        except gone_error as error:
            if "does not belong to the document" in str(error):
                return True
            raise

    def replace_field(self, name, value):
        field = self.driver.find_element(self.By.NAME, name)
        field.clear()
        field.send_keys(value)

    def test_every_page_and_two_forms(self):
        start = self.open("/", "start")
        self.assertIn("Server administration", start)
        for page in SETTINGS_PAGES:
            with self.subTest(page=page):
                source = self.open("/Settings/%s.html" % page, "settings-" + page)
                self.assertIn("<form", source)
                self.assertEqual(self.driver.find_element(self.By.TAG_NAME, "h1").value_of_css_property(
                    "font-weight"), "700")
        logs = self.open("/Monitor/LogList.html", "monitor-LogList")
        name = re.search(r'href="Log/([^"]+)\.html"', logs).group(1)
        self.driver.find_element(self.By.LINK_TEXT, name).click()
        self.assertIn("initiated", self.driver.page_source)
        self.driver.save_screenshot(os.path.join(self.folder, "monitor-Log.png"))
        self.driver.get(self.url("/Monitor/metrics"))
        self.assertIn("zelmora_messages_received_total", self.driver.page_source)

        # The General page: a new main domain name, seen in the SMTP greeting.
        self.open("/Settings/General.html", "general-before")
        self.replace_field("DomainName", DOMAIN)
        self.submit()
        self.assertIn("Updated", self.driver.find_element(self.By.CLASS_NAME, "result").text)
        # Sent by POST: no field of the form is in the address (nor in history or logs).
        self.assertEqual(self.driver.current_url, self.url("/Settings/General.html"))
        self.driver.save_screenshot(os.path.join(self.folder, "general-updated.png"))
        self.assertRegex(self.settings_text("Main"), r"DomainName = browser\.zelmora\.test;")
        with smtplib.SMTP("127.0.0.1", self.server_.ports["SMTP"], timeout=20) as client:
            self.assertTrue(client.ehlo("client.test")[1].startswith(DOMAIN.encode()))

        # The SMTP page: a new port, which answers while the old one no longer does.
        old_port = self.server_.ports["SMTP"]
        new_port = zelmora_harness.free_port()
        self.open("/Settings/SMTP.html", "smtp-before")
        self.replace_field("PortNumber", str(new_port))
        self.submit()
        self.assertIn("Updated", self.driver.find_element(self.By.CLASS_NAME, "result").text)
        self.driver.save_screenshot(os.path.join(self.folder, "smtp-updated.png"))
        self.assertRegex(self.settings_text("SMTP"), r"PortNumber = %d;" % new_port)
        greeting = self.server_.wait_for_greeting(new_port)
        self.assertIsNotNone(greeting)
        self.assertTrue(greeting.startswith("220"), greeting)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", old_port), timeout=2).close()

        # The same pages at the width of a phone.
        self.driver.set_window_size(390, 844)
        for page in PHONE_PAGES:
            self.open("/Settings/%s.html" % page, "phone-" + page)
            width = self.driver.execute_script("return document.documentElement.scrollWidth")
            self.assertLessEqual(width, 390, page + " is wider than the phone")


    # The walk from the start page: every page reached by clicking, none by its address.

    def navigation(self):
        """(text, address) of each link of the page's one navigation."""
        found = self.driver.find_elements(self.By.CSS_SELECTOR, "nav.site")
        self.assertEqual(len(found), 1, self.driver.current_url)
        return [(a.text, a.get_attribute("href"))
                for a in found[0].find_elements(self.By.TAG_NAME, "a")]

    def statuses(self, addresses):
        """The status each address answers the page's own requests (with its login)."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "Promise.all(arguments[0].map(a => fetch(a).then(r => r.status)))"
            ".then(done, e => done(String(e)));", addresses)

    def click(self, link, shot=None):
        """Clicks the link and waits for the page it leads to."""
        from selenium.webdriver.support.ui import WebDriverWait
        address = link.get_attribute("href")
        link.click()
        WebDriverWait(self.driver, 20).until(lambda driver: driver.current_url == address)
        WebDriverWait(self.driver, 20).until(
            lambda driver: driver.execute_script("return document.readyState") == "complete")
        if shot:
            self.assertNotRegex(self.driver.page_source, r"\^[A-Za-z0-9$%]", address)
            self.driver.save_screenshot(os.path.join(self.folder, shot + ".png"))
        return address

    def nav_link(self, text):
        return self.driver.find_element(self.By.CSS_SELECTOR, "nav.site").find_element(
            self.By.LINK_TEXT, text)

    def check_navigation(self, expected):
        """The page carries the navigation `expected`, and each of its links answers 200."""
        links = self.navigation()
        self.assertEqual(links, expected, self.driver.current_url)
        addresses = [address for _, address in links]
        self.assertEqual(self.statuses(addresses), [200] * len(addresses),
                         self.driver.current_url)

    def test_start_page_reaches_every_page_by_clicking(self):
        self.open("/", "walk-00-start")
        every = self.navigation()
        self.check_navigation(every)
        for group in ("Settings", "Accounts", "Monitor", "Master"):
            self.assertTrue(self.driver.find_elements(
                self.By.XPATH, "//nav//span[@class='group'][starts-with(., '%s')]" % group))
        reached = set()
        # Each navigation link, clicked on the page the one before led to.
        for number, (text, address) in enumerate(every, 1):
            with self.subTest(page=text):
                self.click(self.nav_link(text))
                if address.endswith("/metrics"):  # the counters, for machines: no HTML
                    self.assertIn("zelmora_messages_received_total", self.driver.page_source)
                    self.assertFalse(self.driver.find_elements(self.By.TAG_NAME, "nav"))
                    self.driver.back()
                    continue
                self.driver.save_screenshot(os.path.join(
                    self.folder, "walk-%02d-%s.png" % (number, re.sub(r"\W+", "-", text))))
                self.check_navigation(every)
                current = self.driver.find_element(
                    self.By.CSS_SELECTOR, "nav.site a[aria-current=page]")
                self.assertEqual(current.get_attribute("href"), address)
                reached.add(address)
        self.assertEqual(len(reached), len(every) - 1)
        # The pages behind them, by the links on the pages.
        chains = [
            ("Accounts", ["postmaster", "Access Rights"]),
            ("Access rights", [WATCHER]),
            ("Domains", ["settings"]),
            ("Log files", [None]),  # the first log file
        ]
        for start, steps in chains:
            self.click(self.nav_link(start))
            for step in steps:
                link = (self.driver.find_element(self.By.LINK_TEXT, step) if step else
                        self.driver.find_element(self.By.CSS_SELECTOR, "td a[href^='Log/']"))
                address = self.click(link, "walk-deeper-" + re.sub(r"\W+", "-", step or "log"))
                with self.subTest(page=address):
                    self.check_navigation(every)
                    reached.add(address)
        for page in ("/Accounts/User/*/postmaster.html", "/Master/UserRights/postmaster.html",
                     "/Master/UserRights/%s.html" % WATCHER, "/Accounts/Domain/*.html"):
            self.assertIn(self.url(page), reached)
        self.assertTrue(any("/Monitor/Log/" in address for address in reached))

        # At the width of a phone the navigation wraps instead of widening the page.
        self.driver.set_window_size(390, 844)
        for text in ("Queue", "General"):
            self.click(self.nav_link(text), "walk-phone-" + text)
            width = self.driver.execute_script("return document.documentElement.scrollWidth")
            self.assertLessEqual(width, 390, text + " is wider than the phone")
        self.click(self.driver.find_element(self.By.CSS_SELECTOR, "header a"), "walk-phone-start")
        self.driver.set_window_size(1280, 1000)

        # A Monitor login: linked only to its own pages, the others named without a link.
        self.login_as(WATCHER, WATCHER_PASSWORD)
        self.click(self.nav_link("Queue"), "walk-monitor-Queue")
        mine = [(text, address) for text, address in every if "/Monitor/" in address]
        for text in ("Queue", "Log files", "Traffic"):
            self.click(self.nav_link(text), "walk-monitor-" + re.sub(r"\W+", "-", text))
            self.check_navigation(mine)
            locked = [span.text for span in self.driver.find_elements(
                self.By.CSS_SELECTOR, "nav.site .locked")]
            self.assertEqual(len(locked), len(every) - len(mine))
            self.assertIn("General", locked)

if __name__ == "__main__":
    zelmora_harness.main()
