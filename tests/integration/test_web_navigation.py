"""The navigation of the administration pages against the real binary over raw sockets: from
the start page every page of every realm is reached by links alone, every HTML page carries
the same navigation, and every link answers; a Monitor login and an administrator of accounts
are linked only to what they may open."""

import os
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import zelmora_harness  # noqa: E402  (needs the path above)
from zelmora_webadmin import (  # noqa: E402
    WebCase, VIEWER, VIEWER_PASSWORD, pages_folder, basic, exchange, split_answer, get,
    navigations, links_of)


class NavigationTest(WebCase):

    def crawl(self, authorization, start="/", limit=80, skip=()):
        """Every page reached from `start` by following links (a GET changes nothing):
        {address: (status line, headers, body)}."""
        pages = {}
        waiting = [start]
        while waiting and len(pages) < limit:
            address = waiting.pop(0)
            if address in pages:
                continue
            answer = split_answer(exchange(self.admin_port, get(address, authorization)))
            pages[address] = answer
            if answer[0] == "HTTP/1.0 200 OK" and answer[1].get("content-type") == "text/html":
                waiting += [link for link in links_of(answer[2], address)
                            if urllib.parse.urlsplit(link).netloc == "" and link not in pages
                            and link not in skip]
        self.assertLess(len(pages), limit, "the pages link without end")
        return pages

    def test_every_page_carries_the_navigation_and_every_link_answers(self):
        pages = self.crawl(self.master)
        start = navigations(pages["/"][2])
        self.assertEqual(len(start), 1)
        every_link = links_of(start[0], "/")
        # The start page leads to the pages of every realm, and to every settings page file.
        for address in ["/Accounts/Domains.html", "/Accounts/UserList/*.html",
                        "/Monitor/Queue.html", "/Monitor/Traffic", "/Monitor/LogList.html",
                        "/Monitor/metrics", "/Master/Rights.html"] + [
                            "/Settings/" + name for name in os.listdir(
                                os.path.join(pages_folder("WebAdmin"), "Settings"))]:
            self.assertIn(address, every_link)
        # Deeper pages came by links too: a domain, an account, its rights, a log file.
        for address in ["/Accounts/Domain/*.html", "/Accounts/User/*/postmaster.html",
                        "/Master/UserRights/postmaster.html", "/Master/UserRights/viewer.html"]:
            self.assertIn(address, pages)
        self.assertTrue(any(a.startswith("/Monitor/Log/") for a in pages))
        html_pages = 0
        for address, (line, headers, body) in pages.items():
            with self.subTest(page=address):
                self.assertEqual(line, "HTTP/1.0 200 OK")
                if headers["content-type"] != "text/html":
                    self.assertNotIn(b"<", body)  # the metrics stay plain text
                    continue
                html_pages += 1
                found = navigations(body)
                self.assertEqual(len(found), 1)
                self.assertEqual(links_of(found[0], address), every_link)
        self.assertGreater(html_pages, 20)
        rights = pages["/Master/Rights.html"][2]
        self.assertRegex(rights, rb'postmaster</a></td><td>Master<')
        self.assertRegex(rights, rb'viewer</a></td><td>Monitor<')

        # A Monitor login is linked only to what it may open; the rest is named, not linked.
        viewer = basic(VIEWER, VIEWER_PASSWORD)
        line, _, body = split_answer(exchange(self.admin_port, get("/Monitor/Queue.html", viewer)))
        self.assertEqual(line, "HTTP/1.0 200 OK")
        linked = links_of(navigations(body)[0], "/Monitor/Queue.html")
        self.assertEqual(linked, [a for a in every_link if a.startswith("/Monitor/")])
        for address in every_link:
            with self.subTest(viewer=address):
                status = exchange(self.admin_port, get(address, viewer)).split(b"\r\n")[0]
                self.assertEqual(status, b"HTTP/1.0 200 OK" if address in linked
                                 else b"HTTP/1.0 401 Denied")
        self.assertIn(b"needs ServerSettings", body)
        # Every link of every page the Monitor login opens (bar the start page, which asks
        # for no login and links everything) answers it.
        seen = self.crawl(viewer, "/Monitor/Queue.html", skip={"/"})
        self.assertTrue(any(a.startswith("/Monitor/Log/") for a in seen))
        for address, (line, _, _) in seen.items():
            self.assertEqual(line, "HTTP/1.0 200 OK", address)
        # The same for an administrator of accounts, whose account pages name the rights page
        # of the Master realm without linking it.
        self.assertIn(b"Updated", self.post("/Master/UserRights/%s.html" % VIEWER,
                                            "Monitor=1&UserAccounts=1&Sent=1"))
        seen = self.crawl(viewer, "/Accounts/Domains.html", skip={"/"})
        self.assertIn("/Accounts/User/*/postmaster.html", seen)
        self.assertIn(b"Access Rights (Master only)", seen["/Accounts/User/*/postmaster.html"][2])
        for address, (line, _, _) in seen.items():
            self.assertEqual(line, "HTTP/1.0 200 OK", address)


if __name__ == "__main__":
    zelmora_harness.main()
