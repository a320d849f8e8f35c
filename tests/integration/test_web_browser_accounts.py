"""The domain, account, rights and queue pages in a real browser (Chromium headless through
Selenium): create a domain and an account, set its password through the form and log in with
it over POP3 (the password sent by POST, never in the address), grant it "Monitor" on the
rights page, open the queue page as that account and see the deletion of a queued message
refused, grant it "ServerSettings" and delete the message, then rename and remove the
account. A screenshot of every page goes
to screenshots/web_browser_accounts beside the program. The start page's health dashboard and
the Deliverability page at desktop (1280) and phone (390) width, with nothing wider than the
window, go to screenshots/web_browser_dashboard."""

import base64
import os
import poplib
import shutil
import subprocess
import sys
import time
import unittest

if "ZELMORA_SYSTEM_PYTHON" not in os.environ and os.path.exists("/usr/bin/python3"):
    try:
        import selenium  # noqa: F401
    except ImportError:
        # The Debian package of Selenium belongs to the system's Python.
        os.environ["ZELMORA_SYSTEM_PYTHON"] = "1"
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.common.exceptions import (  # noqa: E402
    NoSuchElementException, StaleElementReferenceException, WebDriverException)
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.expected_conditions import staleness_of  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402
import zelmora_peers as peers  # noqa: E402
from zelmora_dns import FakeNameServer  # noqa: E402

RELAY_ADDRESS = "127.0.0.3"
MASTER_PASSWORD = "master pass 1"
WALKER = "walker"
WALKER_PASSWORD = "walk pass 1"


def queue_file(server, file_id, recipient):
    now = time.strftime("%d-%m-%Y %H:%M:%S", time.gmtime())
    head = "P I %s 0000 ____ ____ <someone@client.test>\r\n" % now
    head += "O HT\r\nR W %s 0000 ____ _F__ <%s>\r\n" % (now, recipient)
    text = "Subject: <i>queued</i>\r\nMessage-ID: <%d@client.test>\r\n\r\nbody\r\n" % file_id
    path = server.path("Queue", "%d.msg" % file_id)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(head.encode() + b"\r\n" + text.encode())


class BrowserAccountsTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        dns = FakeNameServer({"mx.remote.test": [RELAY_ADDRESS], mail.DOMAIN: ["127.0.0.1"]},
                             {"remote.test": [(10, "mx.remote.test")]})
        self.addCleanup(dns.stop)
        relay = peers.ScriptedRelay(self, RELAY_ADDRESS)
        relay.replies["RCPT"] = "451 4.2.1 try later"
        self.server_ = mail.prepare(self, accounts=(), dns=dns, smtp={
            "RelayPort": str(relay.port), "DelayFailedRecipient": "3600",
            "DelayFailedFrom": "3600", "DelayFailedTime": "3600"})
        mail.run_admin(self.server_.base, "account-password", "postmaster",
                       stdin=MASTER_PASSWORD + "\n")
        self.server_.write_settings("Access", {"postmaster": ["Master"]})
        queue_file(self.server_, 90001, "one@remote.test")
        mail.start(self, self.server_)
        self.site = "http://127.0.0.1:%d" % self.server_.ports["HTTP"]
        # The start waited for the SMTP port; each listener opens on a thread of its own.
        self.assertTrue(zelmora_harness.accepts_connections(self.server_.ports["HTTP"]),
                        self.server_.console())
        folder = ("web_browser_dashboard" if self._testMethodName == "test_start_page_dashboard"
                  else "web_browser_accounts")
        self.shots = os.path.join(os.path.dirname(zelmora_harness.binary_path()), "screenshots",
                                  folder)
        shutil.rmtree(self.shots, ignore_errors=True)
        os.makedirs(self.shots)
        self.shot_number = 0
        options = webdriver.ChromeOptions()
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                         "--window-size=1000,1000"):
            options.add_argument(argument)
        self.browser = webdriver.Chrome(service=Service(shutil.which("chromedriver")),
                                        options=options)
        self.addCleanup(self.browser.quit)
        self.browser.execute_cdp_cmd("Network.enable", {})

    def login_as(self, name, password):
        token = base64.b64encode(("%s:%s" % (name, password)).encode()).decode()
        self.browser.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                                     {"headers": {"Authorization": "Basic " + token}})

    def open(self, path):
        self.browser.get(self.site + path)

    def shot(self, name):
        # Every page carries the one navigation, and each of its links answers this login.
        navigation = self.browser.find_elements(By.CSS_SELECTOR, "nav.site")
        self.assertEqual(len(navigation), 1, name)
        links = [a.get_attribute("href")
                 for a in navigation[0].find_elements(By.TAG_NAME, "a")]
        self.assertTrue(links, name)
        self.assertEqual(self.browser.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "Promise.all(arguments[0].map(a => fetch(a).then(r => r.status)))"
            ".then(done, e => done(String(e)));", links), [200] * len(links), name)
        self.shot_number += 1
        path = os.path.join(self.shots, "%02d-%s.png" % (self.shot_number, name))
        self.assertTrue(self.browser.save_screenshot(path))
        print("screenshot:", path, file=sys.stderr)

    def view_at(self, width, height=900):
        """The page as a window `width` CSS pixels wide shows it (a phone below 600)."""
        self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})

    def assert_fits_width(self, name):
        """Nothing on the page is wider than the window: no sideways scrolling."""
        scroll, inner = self.browser.execute_script(
            "return [document.documentElement.scrollWidth, window.innerWidth];")
        self.assertLessEqual(scroll, inner, name)

    def field(self, name):
        return self.browser.find_element(By.NAME, name)

    def click(self, name):
        self.field(name).click()

    def wait_for_path(self, path):
        WebDriverWait(self.browser, 20).until(lambda b: b.current_url == self.site + path)

    def result(self):
        """The result line of the page shown; "" while a new page is replacing it."""
        try:
            return self.browser.find_element(By.CSS_SELECTOR, "p.result").text
        except (NoSuchElementException, StaleElementReferenceException):
            return ""
        except WebDriverException as e:
            # Chromium's own words for an element whose page went away under it.
            if "does not belong to the document" in str(e):
                return ""
            raise

    def set_box(self, name, checked):
        box = self.field(name)
        if box.is_selected() != checked:
            box.click()

    def delete_queued(self):
        self.open("/Monitor/Queue.html")
        self.browser.find_element(By.CSS_SELECTOR, "input[name=DMsg][value='90001']").click()
        self.click("Delete")

    def pop_accepts(self, user, password):
        client = poplib.POP3("127.0.0.1", self.server_.pop_port, timeout=30)
        try:
            client.user(user)
            client.pass_(password)
            return True
        except poplib.error_proto:
            return False
        finally:
            client.quit()

    def test_browser_walk(self):
        self.login_as("postmaster", MASTER_PASSWORD)
        # A domain.
        self.open("/Accounts/Domains.html")
        self.shot("domains")
        self.field("NewName").send_keys("browser.test")
        self.click("Create")
        WebDriverWait(self.browser, 20).until(lambda b: "Created" in self.result())
        self.assertIn("browser.test", self.browser.find_element(By.TAG_NAME, "table").text)
        self.shot("domain-created")
        # The main domain's DNS records and their check (this name server has none of them).
        self.open("/Accounts/Domain/*.html")
        self.assertIn("IN MX 10 %s." % mail.DOMAIN,
                      self.browser.find_element(By.CSS_SELECTOR, "pre.zone").text)
        self.click("Check")
        WebDriverWait(self.browser, 20).until(
            lambda b: b.find_elements(By.CSS_SELECTOR, "table.dnscheck"))
        table = self.browser.find_element(By.CSS_SELECTOR, "table.dnscheck")
        self.assertIn("missing", table.text)
        self.browser.execute_script("arguments[0].scrollIntoView();", table)
        self.shot("domain-dns-check")
        # An account of the main domain, and its password set through the form.
        self.open("/Accounts/UserList/*.html")
        self.shot("accounts")
        self.field("NewName").send_keys(WALKER)
        Select(self.field("NewType")).select_by_visible_text("Folder")
        self.click("Create")
        self.wait_for_path("/Accounts/User/*/%s.html" % WALKER)
        self.shot("account")
        self.field("Password").send_keys(WALKER_PASSWORD)
        self.set_box("UseAppPassword", True)
        self.click("Update")
        WebDriverWait(self.browser, 20).until(lambda b: self.result() == "Updated")
        self.assertEqual(self.browser.current_url, self.site + "/Accounts/User/*/%s.html" % WALKER)
        self.assertEqual(self.field("Password").get_attribute("value"), "")
        self.assertNotIn(WALKER_PASSWORD, self.browser.page_source)
        self.shot("account-password-set")
        self.assertTrue(self.pop_accepts(WALKER, WALKER_PASSWORD))
        # The right to watch the queue.
        self.browser.find_element(By.LINK_TEXT, "Access Rights").click()
        self.wait_for_path("/Master/UserRights/%s.html" % WALKER)
        self.set_box("Monitor", True)
        self.browser.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        WebDriverWait(self.browser, 20).until(lambda b: self.result() == "Updated")
        self.assertTrue(self.field("Monitor").is_selected())
        self.assertFalse(self.field("Master").is_selected())
        self.shot("rights")
        # The queue as the new account: the message page, then the deletion.
        self.login_as(WALKER, WALKER_PASSWORD)
        self.open("/Monitor/Queue.html")
        self.assertIn("1 of 1 messages shown", self.browser.page_source)
        self.shot("queue")
        self.browser.find_element(By.LINK_TEXT, "90001").click()
        self.wait_for_path("/Monitor/Message/90001.html")
        self.assertIn("<i>queued</i>", self.browser.find_element(By.TAG_NAME, "body").text)
        self.assertIn("try later", self.browser.find_element(By.TAG_NAME, "body").text)
        self.shot("message")
        # "Monitor" only looks: the deletion is refused and the message stays.
        self.delete_queued()
        WebDriverWait(self.browser, 20).until(lambda b: "ServerSettings right" in self.result())
        self.assertIn("1 of 1 messages shown", self.browser.page_source)
        self.shot("queue-delete-refused")
        self.login_as("postmaster", MASTER_PASSWORD)
        self.open("/Master/UserRights/%s.html" % WALKER)
        self.set_box("ServerSettings", True)
        self.browser.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        WebDriverWait(self.browser, 20).until(lambda b: self.result() == "Updated")
        self.login_as(WALKER, WALKER_PASSWORD)
        self.delete_queued()
        WebDriverWait(self.browser, 20).until(lambda b: "Deleted 1" in self.result())
        self.shot("queue-deleted")
        self.assertTrue(mail.wait_until(lambda: not mail.queue_files(self.server_)))
        # Rename and remove the account, which now holds a right: a Master's work.
        self.login_as("postmaster", MASTER_PASSWORD)
        self.open("/Accounts/User/*/%s.html" % WALKER)
        self.field("NewName").send_keys("wanderer")
        self.click("Rename")
        self.wait_for_path("/Accounts/User/*/wanderer.html")
        self.shot("account-renamed")
        self.assertTrue(self.pop_accepts("wanderer", WALKER_PASSWORD))
        self.click("Remove")
        self.wait_for_path("/Accounts/UserRemove/*/wanderer.html")
        self.shot("account-remove")
        self.click("Remove")
        WebDriverWait(self.browser, 20).until(
            lambda b: "has been removed" in self.result())
        self.shot("account-removed")
        self.assertFalse(self.pop_accepts("wanderer", WALKER_PASSWORD))
        self.assertFalse(os.path.exists(self.server_.path("Accounts", "wanderer.macnt")))

    def test_start_page_dashboard(self):
        # The checks find this name server without the domain's records: lines to show.
        doctor = subprocess.run([mail.admin_binary(), "--ZelmBase", self.server_.base, "doctor"],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(doctor.returncode, 1, doctor.stdout + doctor.stderr)
        self.login_as("postmaster", MASTER_PASSWORD)
        for width in (1280, 390):
            self.view_at(width)
            self.open("/")
            # The queued message, and a failure of the checks with its fix.
            self.assertEqual(self.browser.find_element(By.ID, "queue-length").text, "1")
            failures = self.browser.find_elements(By.CSS_SELECTOR, "li.doctor-fail")
            self.assertTrue(failures)
            self.assertIn("MX", failures[0].text + "".join(f.text for f in failures))
            self.assert_fits_width("start page at %d" % width)
            self.shot("start-%d" % width)
            self.open("/Monitor/Doctor")
            self.assert_fits_width("Deliverability at %d" % width)
            self.shot("doctor-%d" % width)
        # The button runs the checks again and answers with their lines.
        old = self.browser.find_element(By.ID, "doctor-summary")
        self.click("Run")
        WebDriverWait(self.browser, 60, ignored_exceptions=[]).until(lambda _: replaced(old))
        WebDriverWait(self.browser, 60).until(
            lambda b: b.find_elements(By.CSS_SELECTOR, "li.doctor-fail"))
        self.assert_fits_width("Deliverability after a run")
        self.shot("doctor-run")


def replaced(element):
    """Whether the page that held `element` has gone. Chromium may answer "does not belong to
    the document" for an element of a page just replaced, instead of calling it stale."""
    try:
        return staleness_of(element)(None)
    except WebDriverException as error:
        if "does not belong to the document" in str(error):
            return True
        raise


if __name__ == "__main__":
    zelmora_harness.main()
