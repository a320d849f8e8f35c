"""The account's own page on the user port in a real browser (Chromium headless through
Selenium), logged in with the account's address: switch on a vacation reply with its days,
forward a copy, add two filter rules and remove one, see a form with a fault refused with
its reason, and change the password, which then opens POP3. The page is also shown at the
width of a phone, where nothing may be wider than the screen. A screenshot of every step goes
to screenshots/web_browser_user_page beside the program."""

import base64
import http.client
import imaplib
import os
import poplib
import shutil
import sys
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
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

if "/usr/lib/python3/dist-packages" not in sys.path:
    sys.path.append("/usr/lib/python3/dist-packages")  # the Debian packages, under any Python
from sievelib.managesieve import Client  # noqa: E402  (python3-sievelib)

import zelmora_harness  # noqa: E402  (needs the path above)
import zelmora_mail as mail  # noqa: E402

USER = "robin"
ADDRESS = USER + "@" + mail.DOMAIN
PHONE_WIDTH = 390


class BrowserUserPageTest(zelmora_harness.ZelmoraTestCase):

    def setUp(self):
        super().setUp()
        self.srv = mail.start(self, mail.prepare(self, accounts=(USER,)))
        port = self.srv.ports["HTTPUser"]
        self.assertTrue(zelmora_harness.accepts_connections(port), self.srv.console())
        self.site = "http://127.0.0.1:%d" % port
        with imaplib.IMAP4("127.0.0.1", self.srv.imap_port, timeout=30) as imap:
            imap.login(USER, mail.PASSWORD)
            for folder in ("Work", "Lists"):
                self.assertEqual(imap.create(folder)[0], "OK")
        self.shots = os.path.join(os.path.dirname(zelmora_harness.binary_path()), "screenshots",
                                  "web_browser_user_page")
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

    def open(self):
        self.browser.get(self.site + "/account/")

    def shot(self, name):
        # Nothing may make the page wider than the window, at either width.
        width = self.browser.execute_script("return window.innerWidth")
        scrolled = self.browser.execute_script("return document.documentElement.scrollWidth")
        self.assertLessEqual(scrolled, width, name + " is wider than the window")
        self.shot_number += 1
        path = os.path.join(self.shots, "%02d-%s.png" % (self.shot_number, name))
        # The whole page, not only the window's part of it.
        size = self.browser.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
        image = self.browser.execute_cdp_cmd("Page.captureScreenshot", {
            "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"],
                     "scale": 1}})
        with open(path, "wb") as out:
            out.write(base64.b64decode(image["data"]))
        print("screenshot:", path, file=sys.stderr)

    def field(self, name):
        return self.browser.find_element(By.NAME, name)

    def type_into(self, name, text):
        element = self.field(name)
        element.clear()
        element.send_keys(text)

    def set_value(self, name, value):
        """A date field: its picker takes keys in the browser's locale, so the value is set."""
        self.browser.execute_script("arguments[0].value = arguments[1]", self.field(name), value)

    def set_box(self, name, checked):
        box = self.field(name)
        if box.is_selected() != checked:
            box.click()

    def press(self, action, within=None):
        """Clicks the button of `action` and waits for the page that answers it."""
        page = self.browser.find_element(By.TAG_NAME, "html")
        scope = within or self.browser
        scope.find_element(By.CSS_SELECTOR, "button[value=%s]" % action).click()

        def replaced(_):
            try:
                return expected_conditions.staleness_of(page)(None)
            except WebDriverException as error:
                if "does not belong to the document" in str(error):
                    return True
                raise
        WebDriverWait(self.browser, 20, ignored_exceptions=[]).until(replaced)

    def result(self):
        element = self.browser.find_element(By.CSS_SELECTOR, "p.result")
        return element.get_attribute("class").split()[-1], element.text

    def script(self):
        path = self.srv.path("Accounts", USER + ".macnt", "sieve", "user-page.sieve")
        with open(path, encoding="utf-8") as script:
            return script.read()

    def pop_accepts(self, password):
        client = poplib.POP3("127.0.0.1", self.srv.pop_port, timeout=30)
        try:
            client.user(USER)
            client.pass_(password)
            return True
        except poplib.error_proto:
            return False
        finally:
            client.quit()

    def test_filling_the_forms(self):
        self.login_as(ADDRESS, mail.PASSWORD)
        self.open()
        self.assertEqual(self.browser.find_element(By.TAG_NAME, "h1").text,
                         "Your account " + ADDRESS)
        self.shot("account")

        self.set_box("VacationOn", True)
        self.type_into("Subject", 'Away <b>"now"</b>')
        self.type_into("Reply", "I am away until the 14th.\nHolly")
        self.set_value("FirstDay", "2026-07-01")
        self.set_value("LastDay", "2026-07-14")
        self.press("Vacation")
        self.assertEqual(self.result(), ("ok", "Vacation reply saved."))
        self.assertEqual(self.field("Subject").get_attribute("value"), 'Away <b>"now"</b>')
        self.assertEqual(self.field("LastDay").get_attribute("value"), "2026-07-14")
        self.assertIn('currentdate :value "le" "date" "2026-07-14"', self.script())
        self.assertIn(':subject "Away <b>\\"now\\"</b>"', self.script())
        self.shot("vacation-saved")

        self.type_into("ForwardTo", "robin@elsewhere.example")
        self.set_box("Keep", True)
        self.press("Forward")
        self.assertEqual(self.result(), ("ok", "Forwarding saved."))
        self.assertIn('redirect :copy "robin@elsewhere.example";', self.script())

        for field, text, folder in (("From", "boss@", "Work"), ("Subject", "[list]", "Lists")):
            Select(self.field("Field")).select_by_visible_text(field)
            self.type_into("Contains", text)
            Select(self.field("Folder")).select_by_visible_text(folder)
            self.press("AddFilter")
            self.assertEqual(self.result(), ("ok", "Filter rule saved."))
        rows = self.browser.find_elements(By.CSS_SELECTOR, "ul.rules li")
        self.assertEqual([r.find_element(By.TAG_NAME, "span").text for r in rows],
                         ["When From contains boss@, move it to Work",
                          "When Subject contains [list], move it to Lists"])
        self.shot("rules")
        self.press("RemoveFilter", within=rows[0])
        self.assertEqual(self.result(), ("ok", "Filter rules saved."))
        self.assertNotIn("boss@", self.script())
        self.assertIn('fileinto "Lists";', self.script())

        # A fault: nothing stored changes, and the form comes back as it was sent.
        before = self.script()
        self.set_value("FirstDay", "2026-08-01")
        self.press("Vacation")
        self.assertEqual(self.result(),
                         ("error", "The last day of the vacation comes before its first day."))
        self.assertEqual(self.field("FirstDay").get_attribute("value"), "2026-08-01")
        self.assertEqual(self.script(), before)
        self.shot("vacation-refused")

        # At the width of a phone, with a result shown.
        self.browser.set_window_size(PHONE_WIDTH, 844)
        self.shot("phone-refused")
        self.open()
        self.shot("phone-account")
        self.browser.set_window_size(1000, 1000)

        new = "robin new 7"
        self.type_into("OldPassword", mail.PASSWORD)
        self.type_into("NewPassword", new)
        self.type_into("NewPasswordAgain", new)
        self.press("Password")
        self.assertEqual(self.result(),
                         ("ok", "Password changed. Your browser will ask for the new one."))
        self.shot("password-changed")
        self.assertTrue(self.pop_accepts(new))
        self.assertFalse(self.pop_accepts(mail.PASSWORD))
        # The old credentials no longer open the page (asked without the browser, which
        # would wait for someone to type new ones into its login dialogue).
        connection = http.client.HTTPConnection("127.0.0.1", self.srv.ports["HTTPUser"],
                                                timeout=30)
        old = base64.b64encode(("%s:%s" % (ADDRESS, mail.PASSWORD)).encode()).decode()
        connection.request("GET", "/account/", headers={"Authorization": "Basic " + old})
        self.assertEqual(connection.getresponse().status, 401)
        connection.close()
        self.login_as(ADDRESS, new)
        self.open()
        self.assertIn("Your account", self.browser.title)

        # A script of the owner's own, activated over ManageSieve, runs instead: the page
        # says so.
        client = Client("127.0.0.1", self.srv.ports["SIEVE"])
        client.errmsg = b""
        self.assertTrue(client.connect(USER, new, authmech="PLAIN"), client.errmsg)
        self.addCleanup(lambda: client.sock.close())
        self.assertTrue(client.putscript("mine", "keep;\r\n"))
        self.assertTrue(client.setactive("mine"))
        self.open()
        self.assertIn("Your own Sieve script mine is active",
                      self.browser.find_element(By.CSS_SELECTOR, "p.notice").text)
        self.shot("own-script-notice")


if __name__ == "__main__":
    zelmora_harness.main()
