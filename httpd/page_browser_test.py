#!/usr/bin/env python3
"""samhttpd's page in a real browser: Debian's chromium, headless, with scripts off.

    page_browser_test.py BIN_DIR SOURCE_DIR

Builds a database with the real samdb from the sample licence files in a temporary
directory, starts samhttpd on a port of its own, looks a call up, searches by name and
by zipcode through the page's forms, and reads the service's state. Exits 77 (skipped)
when chromium, chromedriver or python3-selenium is not installed.
"""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77


def main():
    bin_dir, source_dir = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support import expected_conditions
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError:
        print("skipped: python3-selenium is not installed")
        return SKIP
    chromium = shutil.which("chromium")
    driver_path = shutil.which("chromedriver")
    if not chromium or not driver_path:
        print("skipped: chromium or chromium-driver is not installed")
        return SKIP

    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": "UTC"}
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        env["HOME"] = str(tmp)
        sample = source_dir / "sample"
        subprocess.run([bin_dir / "samdb", "import", "--no-cty", "--uls", sample / "uls",
                        "--ised", sample / "ised" / "amateur_delim.txt", "--counties",
                        sample / "counties" / "US.txt", "--edition", "Jan 2027 ", "--db",
                        tmp / "sam.db", "--zip-dir", tmp], check=True, env=env, cwd=tmp,
                       stdout=subprocess.DEVNULL, timeout=60)
        server = subprocess.Popen([bin_dir / "samhttpd", "--db", tmp / "sam.db", "--listen",
                                   "127.0.0.1:0", "--port-file", tmp / "port"], env=env, cwd=tmp,
                                  stderr=subprocess.DEVNULL)
        browser = None
        try:
            for _ in range(200):
                if (tmp / "port").exists():
                    break
                time.sleep(0.05)
            base = "http://127.0.0.1:%s/" % (tmp / "port").read_text().strip()

            options = webdriver.ChromeOptions()
            options.binary_location = chromium
            for arg in ("--headless=new", "--no-sandbox", "--disable-gpu",
                        "--disable-dev-shm-usage", "--user-data-dir=%s" % (tmp / "profile")):
                options.add_argument(arg)
            # The lookup must work without scripts.
            options.add_experimental_option(
                "prefs", {"profile.managed_default_content_settings.javascript": 2})
            browser = webdriver.Chrome(service=Service(driver_path), options=options)
            browser.set_page_load_timeout(30)
            failures = []

            def check(what, condition):
                if not condition:
                    failures.append(what)

            def follow(element):
                # A click only starts the navigation: wait until the old page is gone
                # and the new one has loaded.
                old = browser.find_element(By.TAG_NAME, "html")
                element.click()
                WebDriverWait(browser, 30).until(expected_conditions.staleness_of(old))
                # The state table follows the result: once there, the result is whole.
                WebDriverWait(browser, 30).until(
                    expected_conditions.presence_of_element_located((By.ID, "state")))

            browser.get(base)
            check("title", browser.title == "Calldesk callbook")
            check("edition", browser.find_element(By.ID, "edition").text == "Jan 2027")
            check("US record count", int(browser.find_element(By.ID, "us-records").text) > 0)
            check("feature bits", "licence dates" in browser.find_element(By.ID, "features").text)

            browser.find_element(By.ID, "call").send_keys("ka1aaa")
            follow(browser.find_element(By.ID, "lookup"))
            result = browser.find_element(By.ID, "result").text
            check("lookup heading", "KA1AAA" in browser.find_element(By.TAG_NAME, "h2").text)
            check("lookup name", "JOHN Q SMITH" in result)
            check("lookup says whose place", "zipcode's centre" in result)

            browser.get(base)
            browser.find_element(By.ID, "last").send_keys("smith")
            follow(browser.find_element(By.ID, "find"))
            rows = browser.find_elements(By.CSS_SELECTOR, "#result tr")
            check("name search rows", len(rows) > 2)
            listing = browser.find_element(By.ID, "result").text
            check("name search lists KA1AAA", "KA1AAA" in listing)

            browser.get(base)
            browser.find_element(By.ID, "zip").send_keys("01101")
            follow(browser.find_element(By.ID, "zipsearch"))
            check("zip search", "SPRINGFIELD" in browser.find_element(By.ID, "result").text)

            # A callsign link of a listing leads to its lookup.
            follow(browser.find_element(By.LINK_TEXT, "KA1AAA"))
            check("link to lookup", "KA1AAA" in browser.find_element(By.TAG_NAME, "h2").text)

            for f in failures:
                print("FAILED:", f)
            print("page in chromium: %d checks failed" % len(failures))
            return 1 if failures else 0
        finally:
            if browser is not None:
                browser.quit()
            server.send_signal(signal.SIGTERM)
            server.wait(timeout=20)


if __name__ == "__main__":
    sys.exit(main())
