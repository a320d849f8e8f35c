"""The traffic overview page (Monitor > Traffic) with real traffic: mail is received and
delivered and some refused, then headless Chromium opens the page, which shows the charts the
server drew (SVG, no script) with those numbers, and photographs it into the screenshot
folder of the browser test ("traffic.png")."""

import base64
import os
import re
import smtplib
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import zelmora_harness  # noqa: E402
import zelmora_mail as mail  # noqa: E402
from test_browser import CHROMIUM, CHROMEDRIVER, import_selenium, screenshot_folder  # noqa: E402
from zelmora_webadmin import exchange, get  # noqa: E402

PASSWORD = "traffic pass 1"
SENT = 12
REFUSED = 3


@unittest.skipIf(CHROMIUM is None, "chromium is not installed")
class TrafficPageTest(zelmora_harness.ZelmoraTestCase):

    def test_overview_shows_the_traffic_just_sent(self):
        server = mail.prepare(self, accounts=("user",))
        mail.run_admin(server.base, "account-password", "postmaster", stdin=PASSWORD + "\n")
        server.write_settings("Access", {"postmaster": ["Master"]})
        mail.start(self, server)
        port = server.ports["HTTP"]
        # The start waited for the SMTP port; each listener opens on a thread of its own.
        self.assertTrue(zelmora_harness.accepts_connections(port), server.console())

        with smtplib.SMTP("127.0.0.1", server.smtp_port, timeout=30) as client:
            for number in range(SENT):
                client.sendmail("someone@client.test", ["user@" + mail.DOMAIN],
                                "Subject: traffic %d\r\n\r\nhello\r\n" % number)
            for _ in range(REFUSED):
                with self.assertRaises(smtplib.SMTPRecipientsRefused):
                    client.sendmail("someone@client.test", ["far@elsewhere.test"], "x\r\n")
        self.assertTrue(mail.wait_for_empty_queue(server))
        self.assertTrue(mail.wait_until(
            lambda: len(mail.inbox_messages(mail.inbox_path(server, "user"))) == SENT))

        # Without a login the page is not shown.
        self.assertIn(b" 401 ", exchange(port, get("/Monitor/Traffic")).split(b"\r\n", 1)[0])

        webdriver, Service, By = import_selenium()
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                         "--disable-gpu", "--window-size=1000,1400"):
            options.add_argument(argument)
        service = Service(executable_path=CHROMEDRIVER) if CHROMEDRIVER else Service()
        driver = webdriver.Chrome(options=options, service=service)
        self.addCleanup(driver.quit)
        token = base64.b64encode(("postmaster:" + PASSWORD).encode()).decode()
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                               {"headers": {"Authorization": "Basic " + token}})
        driver.get("http://127.0.0.1:%d/Monitor/Traffic" % port)
        source = driver.page_source
        folder = screenshot_folder()
        driver.save_screenshot(os.path.join(folder, "traffic.png"))
        print("screenshot in", os.path.join(folder, "traffic.png"), file=sys.stderr)

        self.assertEqual(len(driver.find_elements(By.TAG_NAME, "svg")), 3)
        self.assertEqual(driver.find_elements(By.TAG_NAME, "script"), [])
        # This minute (and at most the one before, if the sending crossed a minute) holds
        # what was sent; the legend says the largest minute.
        legend = driver.find_element(By.TAG_NAME, "body").text
        received = int(re.search(r"received: (\d+) now, (\d+) at most", legend).group(2))
        delivered = int(re.search(r"delivered: (\d+) now, (\d+) at most", legend).group(2))
        refused = int(re.search(r"refused: (\d+) now, (\d+) at most", legend).group(2))
        self.assertTrue(SENT / 2 <= received <= SENT, legend)
        self.assertTrue(SENT / 2 <= delivered <= SENT, legend)
        self.assertTrue(1 <= refused <= REFUSED, legend)
        self.assertIn("SMTP:", legend)
        self.assertGreaterEqual(source.count("<polyline"), 4)
        # The start page links to it.
        self.assertIn(b"/Monitor/Traffic", exchange(port, get("/default.html")))


if __name__ == "__main__":
    zelmora_harness.main()
