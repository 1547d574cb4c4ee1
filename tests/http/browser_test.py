#!/usr/bin/python3
"""The page in a real browser (Debian's Chromium, driven by its chromedriver through Selenium),
at a phone's width and a desktop's: log in, switch an output and see it switched, see a change
made by another program appear without reloading, labels with markup shown as text, an error
shown where it happened.

    browser_test.py HTTP_FAKE_SERVER [SCREENSHOT_FOLDER]
    browser_test.py --vostemd VOSTEMD VOSTEMCTL VOSTEM_BOARD

The second form runs the same page against the real board service: the registry's boards on the
simulated board's line, its own state folder, and vostemctl as the other program.
"""
import os
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import base64
import json

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

VOSTEMD = None
if len(sys.argv) > 1 and sys.argv[1] == "--vostemd":
    VOSTEMD, VOSTEMCTL, BOARD = sys.argv[2:5]
    SERVER, SHOTS = None, None
else:
    SERVER = sys.argv[1] if len(sys.argv) > 1 else None
    SHOTS = sys.argv[2] if len(sys.argv) > 2 else None

# The fake server's boards, as a registry: labels with markup, a pulse on the greenhouse's first
# output, and "lab" on the same line with no state yet.
REGISTRY = """[[board]]
id = "greenhouse"
label = "Greenhouse <b>east</b>"
port = 1
address = 12
outputs = [{ id = "pump", label = "Pump <img src=x onerror=alert(1)>", pulse = "500ms" },
           { id = "lamp", label = "Grow lamp" }]

[[board]]
id = "lab"
label = "Lab"
port = 1
address = 13
"""


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
USER, PASSWORD = "ada", "correct horse"


def wait(driver, condition, what, seconds=10):
    return WebDriverWait(driver, seconds, poll_frequency=0.05).until(
        lambda d: condition(d), message="waited 10 s for " + what)


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="vostem-browser-")
        users = os.path.join(cls.folder.name, "users")
        hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=PASSWORD + "\n",
                                capture_output=True, text=True, check=True).stdout.strip()
        with open(os.open(users, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(USER + ":" + hashed + "\n")
        if VOSTEMD:
            cls.start_vostemd(users)
            return
        cls.server = subprocess.Popen([SERVER, "--listen", "127.0.0.1:0", "--users", users],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = cls.server.stdout.readline()
        if not line.startswith("port "):
            raise RuntimeError("the server did not start: " + line)
        cls.origin = "http://localhost:" + line.split()[1]

    @classmethod
    def start_vostemd(cls, users):
        folder = cls.folder.name
        for sub in ("ports", "state"):
            os.mkdir(os.path.join(folder, sub))
        with open(os.path.join(folder, "boards.toml"), "w") as f:
            f.write(REGISTRY)
        port = free_port()
        with open(os.path.join(folder, "vostemd.toml"), "w") as f:
            f.write('[http]\nlisten = "127.0.0.1:%d"\nusers_file = "%s"\n' % (port, users))
        cls.env = dict(os.environ, VOSTEM_PORT_DIR=os.path.join(folder, "ports"),
                       VOSTEM_STATE_DIR=os.path.join(folder, "state"),
                       VOSTEM_BOARDS=os.path.join(folder, "boards.toml"))
        cls.board = subprocess.Popen([BOARD, "--port-dir", os.path.join(folder, "ports"),
                                      "--quiet"], stdout=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.islink(os.path.join(folder, "ports", "com1")):
                break
            time.sleep(0.05)
        # The greenhouse's state known, as after any program switched it whole.
        subprocess.run([VOSTEMCTL, "set", "greenhouse", "0000"], env=cls.env, check=True)
        cls.log = open(os.path.join(folder, "vostemd.log"), "w")
        cls.server = subprocess.Popen([VOSTEMD, "--config", os.path.join(folder, "vostemd.toml")],
                                      env=cls.env, stderr=cls.log)
        cls.origin = "http://localhost:%d" % port
        for _ in range(200):
            try:
                urllib.request.urlopen(cls.origin + "/login", timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        with open(cls.log.name) as f:
            raise RuntimeError("vostemd did not start: " + f.read())

    @classmethod
    def tearDownClass(cls):
        if VOSTEMD:
            cls.server.terminate()
            status = cls.server.wait(timeout=10)
            cls.board.terminate()
            cls.board.wait(timeout=10)
            cls.log.close()
            with open(cls.log.name) as f:
                log = f.read()
            cls.folder.cleanup()
            if status != 0:
                raise RuntimeError("vostemd stopped with %d: %s" % (status, log))
            return
        cls.server.stdin.close()
        cls.server.wait(timeout=10)
        cls.folder.cleanup()

    def elsewhere(self, command):
        """A change made by another program (as vostemctl would)."""
        if VOSTEMD:
            subprocess.run([VOSTEMCTL] + command.split(), env=self.env, check=True,
                           stdout=subprocess.DEVNULL)
            return
        self.server.stdin.write(command + "\n")
        self.server.stdin.flush()
        self.assertEqual(self.server.stdout.readline().strip(), "done")

    def api(self, path):
        request = urllib.request.Request(self.origin + path)
        token = base64.b64encode((USER + ":" + PASSWORD).encode()).decode()
        request.add_header("Authorization", "Basic " + token)
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.load(answer)

    def browser(self, width, height, phone):
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                         "--window-size=1280,900", "--lang=en-US"):
            options.add_argument(argument)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.addCleanup(driver.quit)
        # A headless window is never narrower than about 500 px: a phone comes from DevTools.
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 2 if phone else 1,
            "mobile": phone})
        return driver

    def switch(self, driver, board, number):
        # Found again before every use: the page may have redrawn it.
        return driver.find_element(By.ID, "board-%s-%d-switch" % (board, number))

    def run_at(self, width, height, phone, shot):
        driver = self.browser(width, height, phone)
        driver.get(self.origin + "/")
        wait(driver, lambda d: d.current_url.endswith("/login"), "the login form")
        driver.find_element(By.ID, "user").send_keys(USER)
        driver.find_element(By.ID, "password").send_keys("wrong" + Keys.ENTER)
        wait(driver, lambda d: "Wrong name or password" in d.page_source, "the refusal")
        driver.find_element(By.ID, "user").send_keys(USER)
        driver.find_element(By.ID, "password").send_keys(PASSWORD + Keys.ENTER)
        wait(driver, lambda d: d.find_elements(By.ID, "board-greenhouse-1-switch"), "the cards")
        wait(driver, lambda d: d.find_element(By.ID, "connection").text == "Live", "the stream")

        # Labels are text, never markup.
        title = driver.find_element(By.ID, "board-greenhouse-title")
        self.assertEqual(title.text, "Greenhouse <b>east</b>")
        self.assertEqual(title.find_elements(By.TAG_NAME, "b"), [])
        self.assertEqual(driver.find_element(By.ID, "board-greenhouse-1-label").text,
                         "Pump <img src=x onerror=alert(1)>")
        self.assertEqual(driver.find_elements(By.TAG_NAME, "img"), [])

        # A real switch with a name, for screen readers and the keyboard.
        lamp = self.switch(driver, "greenhouse", 2)
        self.assertEqual(lamp.get_attribute("role"), "switch")
        self.assertEqual(driver.find_element(By.ID, lamp.get_attribute("aria-labelledby")).text,
                         "Grow lamp")
        before = lamp.get_attribute("aria-checked")
        self.assertIn(before, ("true", "false"))
        expected = "false" if before == "true" else "true"
        driver.execute_script("window.notReloaded = true")
        lamp.send_keys(Keys.SPACE)
        wait(driver, lambda d: self.switch(d, "greenhouse", 2).get_attribute("aria-checked")
             == expected, "the lamp to switch")
        self.assertEqual(self.api("/api/boards/greenhouse")["outputs"][1]["on"], expected == "true")

        # Another program's change appears without reloading.
        self.elsewhere("set greenhouse 0011" if before == "false" else "set greenhouse 1100")
        want = ["false", "false", "true", "true"] if before == "false" else \
            ["true", "true", "false", "false"]
        wait(driver, lambda d: [self.switch(d, "greenhouse", n).get_attribute("aria-checked")
                                for n in range(1, 5)] == want, "the change made elsewhere")
        self.assertTrue(driver.execute_script("return window.notReloaded === true"))

        # Who switched: the last change in words, and the page's own change below it.
        if VOSTEMD:
            def history(d):
                return d.find_element(By.ID, "board-greenhouse-history")
            wait(driver, lambda d: "from vostemctl" in history(d).text, "the last change")
            history(driver).find_element(By.TAG_NAME, "summary").click()
            lamp_words = "Grow lamp " + ("on" if expected == "true" else "off") + " by ada"
            wait(driver, lambda d: any(lamp_words in item.text and "from the page" in item.text
                                       for item in history(d).find_elements(By.TAG_NAME, "li")),
                 "the page's own change in the history")

        # An unknown state is shown as such, and a refused change says why, where it happened.
        self.assertEqual(self.switch(driver, "lab", 1).get_attribute("aria-checked"), "mixed")
        self.assertIn("unknown", driver.find_element(By.ID, "board-lab-state").text)
        self.switch(driver, "lab", 1).click()
        wait(driver, lambda d: any(words in d.find_element(By.ID, "board-lab-1-error").text
                                   for words in ("is unknown", "is not known")),
             "the refusal under the output")
        self.assertEqual(driver.find_element(By.ID, "board-greenhouse-1-error").text, "")

        # A pulse button where the registry gives a duration, and none elsewhere.
        self.assertTrue(driver.find_elements(By.ID, "board-greenhouse-1-pulse"))
        self.assertFalse(driver.find_elements(By.ID, "board-greenhouse-2-pulse"))

        cards = driver.find_elements(By.CSS_SELECTOR, "section.card")
        scroll_width = driver.execute_script("return document.documentElement.scrollWidth")
        self.assertLessEqual(scroll_width, width, "the page is wider than the screen")
        lefts = {c.rect["x"] for c in cards}
        if phone:
            self.assertEqual(len(lefts), 1, "one column on a phone")
        else:
            self.assertGreater(len(lefts), 1, "cards side by side on a desktop")
        if SHOTS:
            driver.save_screenshot(os.path.join(SHOTS, shot))

    def test_phone(self):
        self.run_at(360, 740, True, "http-page-phone.png")

    def test_desktop(self):
        self.run_at(1280, 720, False, "http-page.png")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
