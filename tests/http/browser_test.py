#!/usr/bin/python3
"""The page in a real browser (Debian's Chromium, driven by its chromedriver through Selenium),
at a phone's width and a desktop's: log in, switch an output and see it switched, see a change
made by another program appear without reloading, labels with markup shown as text, an error
shown where it happened, and a board's rules: its interlock as a group, a kept output that a tap
cannot switch, a refusal in its card, an auto-off's countdown on the service's clock.

    browser_test.py HTTP_FAKE_SERVER [SCREENSHOT_FOLDER]
    browser_test.py --vostemd VOSTEMD VOSTEMCTL VOSTEM_BOARD [SCREENSHOT_FOLDER]

The second form runs the same page against the real board service: the registry's boards on the
simulated board's line, its own state folder, and vostemctl as the other program; the service
stopped and started again under the open page; and the demo's own board (scripts/demo-web's
registry) brought from an unknown state to a known one on a phone, pictured for the README at a
phone's and a desktop's width, light and dark.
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
    SERVER = None
    SHOTS = sys.argv[5] if len(sys.argv) > 5 else None
else:
    SERVER = sys.argv[1] if len(sys.argv) > 1 else None
    SHOTS = sys.argv[2] if len(sys.argv) > 2 else None

# The fake server's boards, as a registry: labels with markup, a pulse on the greenhouse's first
# output, "lab" on the same line with no state yet, and the shutter with the registry's rules: up
# and down interlocked, the heater's auto-off, the fridge kept on.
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

[[board]]
id = "shutter"
label = "Shutter"
port = 1
address = 7
outputs = ["up", "down", { id = "heater", auto_off = "2h" }, { id = "fridge", keep = "on" }]
interlocks = [["up", "down"]]
dead_time = "500ms"
start = "off"
"""

# How far the phone's clock is off in the rules test: the countdown must not follow it.
SKEW_MS = 7 * 60 * 1000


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
        self.assertEqual(driver.find_element(By.ID, lamp.get_attribute("aria-labelledby").split()[0])
                         .text, "Grow lamp")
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

        # An unknown state is shown as such, in the switch's name (a switch is on or off: never
        # aria-checked="mixed"), and a refused change says why, where it happened.
        unknown = self.switch(driver, "lab", 1)
        self.assertEqual(unknown.get_attribute("aria-checked"), "false")
        names = unknown.get_attribute("aria-labelledby").split()
        self.assertEqual(names, ["board-lab-1-label", "board-lab-1-unknown"])
        self.assertEqual(driver.find_element(By.ID, names[1]).get_attribute("textContent"),
                         ", state unknown")
        self.assertEqual(driver.find_element(By.ID, "board-greenhouse-1-unknown")
                         .get_attribute("textContent"), "")
        self.assertIn("unknown", driver.find_element(By.ID, "board-lab-state").text)
        self.assertEqual(driver.find_element(By.ID, "board-lab-setall").get_attribute("open"),
                         "true", "the way out of an unknown state is offered")
        self.switch(driver, "lab", 1).click()
        wait(driver, lambda d: "not known" in d.find_element(By.ID, "board-lab-1-error").text,
             "the refusal under the output")
        self.assertEqual(driver.find_element(By.ID, "board-greenhouse-1-error").text, "")

        # "All off" in one tap, from any state; an earlier refusal made moot by it goes.
        driver.find_element(By.ID, "board-lab-alloff").click()
        wait(driver, lambda d: "unknown" not in d.find_element(By.ID, "board-lab-state").text,
             "the lab board known")
        self.assertEqual([self.switch(driver, "lab", n).get_attribute("aria-checked")
                          for n in range(1, 5)], ["false"] * 4)
        wait(driver, lambda d: d.find_element(By.ID, "board-lab-1-error").text == "",
             "the refusal cleared")
        self.assertEqual([o["on"] for o in self.api("/api/boards/lab")["outputs"]], [False] * 4)
        # Unknown again for the next run, as after another program forgot it.
        self.elsewhere("forget lab")
        wait(driver, lambda d: "unknown" in d.find_element(By.ID, "board-lab-state").text,
             "the lab board forgotten")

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
        if SHOTS and not VOSTEMD:
            driver.save_screenshot(os.path.join(SHOTS, shot))

    @unittest.skipUnless(VOSTEMD, "the fake server does not run pulses")
    def test_double_tap_on_a_pulse(self):
        """A pulse button tapped twice ends where the first tap found the output: off."""
        self.elsewhere("set greenhouse 0000")
        driver = self.browser(1280, 720, False)
        driver.get(self.origin + "/login")
        driver.find_element(By.ID, "user").send_keys(USER)
        driver.find_element(By.ID, "password").send_keys(PASSWORD + Keys.ENTER)
        wait(driver, lambda d: d.find_elements(By.ID, "board-greenhouse-1-pulse"), "the cards")
        wait(driver, lambda d: self.switch(d, "greenhouse", 1).get_attribute("aria-checked")
             == "false", "the pump off")
        for _ in range(2):
            # Found again before each tap: the page redraws the card as the pulse goes on.
            wait(driver, lambda d: d.find_element(By.ID, "board-greenhouse-1-pulse").is_enabled(),
                 "the pulse button")
            driver.find_element(By.ID, "board-greenhouse-1-pulse").click()
        wait(driver, lambda d: self.api("/api/boards/greenhouse")["outputs"][0]["on"],
             "the pulse to switch the pump on")
        wait(driver, lambda d: not self.api("/api/boards/greenhouse")["outputs"][0]["on"],
             "the pulse to end")
        # Past both taps' ends: it stays off, on the page as on the board.
        time.sleep(1.0)
        self.assertFalse(self.api("/api/boards/greenhouse")["outputs"][0]["on"])
        wait(driver, lambda d: self.switch(d, "greenhouse", 1).get_attribute("aria-checked")
             == "false", "the page to show the pump off")

    def login(self, driver):
        driver.get(self.origin + "/login")
        wait(driver, lambda d: d.find_elements(By.ID, "user"), "the login form")
        driver.find_element(By.ID, "user").send_keys(USER)
        driver.find_element(By.ID, "password").send_keys(PASSWORD + Keys.ENTER)
        wait(driver, lambda d: d.find_elements(By.ID, "board-shutter-1-switch"), "the cards")
        wait(driver, lambda d: d.find_element(By.ID, "connection").text == "Live", "the stream")

    def shutter(self, driver):
        return [self.switch(driver, "shutter", n).get_attribute("aria-checked")
                for n in range(1, 5)]

    def rules_at(self, width, height, phone, shot):
        self.elsewhere("set shutter 0001")
        driver = self.browser(width, height, phone)
        # The phone's clock minutes ahead of the service's.
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source":
            "{ const now = Date.now; Date.now = () => now() + %d; }" % SKEW_MS})
        self.login(driver)
        wait(driver, lambda d: self.shutter(d) == ["false", "false", "false", "true"],
             "the shutter as set")

        # Up and down in one group that says what it means, the others outside it.
        group = driver.find_element(By.ID, "board-shutter-group-1")
        self.assertTrue(group.is_displayed())
        self.assertEqual(group.get_attribute("role"), "group")
        title = driver.find_element(By.ID, group.get_attribute("aria-labelledby")).text
        self.assertIn("up / down — one at a time", title)
        self.assertIn("500ms", title)
        inside = [e.get_attribute("id") for e in
                  group.find_elements(By.CSS_SELECTOR, "button[role=switch]")]
        self.assertEqual(inside, ["board-shutter-1-switch", "board-shutter-2-switch"])
        self.assertEqual(driver.find_elements(By.CSS_SELECTOR, "#board-greenhouse .group"), [])

        # The fridge is shown kept on and cannot be switched: a tap sends nothing.
        fridge = self.switch(driver, "shutter", 4)
        self.assertEqual(fridge.get_attribute("aria-disabled"), "true")
        self.assertEqual(fridge.get_attribute("aria-checked"), "true")
        note = fridge.get_attribute("aria-describedby").split()[0]
        self.assertEqual(driver.find_element(By.ID, note).text, "kept on")
        self.assertFalse(driver.find_element(By.ID, "board-shutter-set-4").is_enabled())
        self.assertFalse(driver.find_elements(By.ID, "board-shutter-4-pulse"))
        driver.execute_script("""
            window.sent = [];
            const original = window.fetch;
            window.fetch = (url, options) => {
              if (options && options.method) window.sent.push(options.method + " " + url);
              return original(url, options);
            };
            window.bothOn = false;
            new MutationObserver(() => {
              const on = (n) => document.getElementById("board-shutter-" + n + "-switch")
                .getAttribute("aria-checked") === "true";
              if (on(1) && on(2)) window.bothOn = true;
            }).observe(document.getElementById("board-shutter"),
                       { subtree: true, attributes: true, attributeFilter: ["aria-checked"] });""")
        fridge.click()
        fridge.send_keys(Keys.SPACE)
        # Then up, which does send: once it is on, the fridge's taps are known to have sent none.
        self.switch(driver, "shutter", 1).click()
        wait(driver, lambda d: self.shutter(d) == ["true", "false", "false", "true"], "up on")
        self.assertEqual(driver.execute_script("return window.sent"),
                         ["POST /api/boards/shutter/outputs/1"])
        self.assertEqual(driver.find_element(By.ID, "board-shutter-4-error").text, "")

        # Down while up is on: up goes off first, then down on; never both on, on the page either.
        wait(driver, lambda d: self.switch(d, "shutter", 2).is_enabled(), "the card free again")
        self.switch(driver, "shutter", 2).click()
        wait(driver, lambda d: self.shutter(d) == ["false", "true", "false", "true"],
             "down on and up off")
        self.assertEqual([o["on"] for o in self.api("/api/boards/shutter")["outputs"]],
                         [False, True, False, True])
        self.assertFalse(driver.execute_script("return window.bothOn"))
        self.assertEqual(driver.find_element(By.ID, "board-shutter-2-error").text, "")

        # All off: what may be switched goes off, the fridge stays on.
        self.elsewhere("set shutter 1011")
        wait(driver, lambda d: self.shutter(d) == ["true", "false", "true", "true"], "up and heater on")
        driver.find_element(By.ID, "board-shutter-alloff").click()
        wait(driver, lambda d: self.shutter(d) == ["false", "false", "false", "true"], "all off")
        self.assertEqual(self.api("/api/boards/shutter")["frame"], "07 10")
        self.assertEqual(driver.find_element(By.ID, "board-shutter-error").text, "")

        # A whole board with up and down on is refused, said in the card's set-all control, and
        # nothing changed; the message goes once the value it refused is changed.
        setall = driver.find_element(By.ID, "board-shutter-setall")
        if setall.get_attribute("open") != "true":
            setall.find_element(By.TAG_NAME, "summary").click()
        self.assertEqual(driver.find_element(By.ID, "board-shutter-set-4").is_selected(), True)
        driver.find_element(By.ID, "board-shutter-set-1").click()
        driver.find_element(By.ID, "board-shutter-set-2").click()
        driver.find_element(By.ID, "board-shutter-setall-send").click()
        refusal = lambda d: d.find_element(By.ID, "board-shutter-setall-error").text
        wait(driver, lambda d: "up and down would be on at once" in refusal(d),
             "the refusal in the card")
        self.assertIn("at most one of up, down may be on", refusal(driver))
        self.assertEqual(self.api("/api/boards/shutter")["frame"], "07 10")
        self.assertEqual(self.shutter(driver), ["false", "false", "false", "true"])
        if SHOTS:
            self.pictures(driver, shot + "-refused", "board-shutter-setall-error")
        driver.find_element(By.ID, "board-shutter-set-2").click()
        wait(driver, lambda d: refusal(d) == "", "the refusal cleared once moot")

        # The heater's countdown from the deadline the service gives, on the service's clock
        # though the phone's is minutes ahead; it ticks, and goes when the heater is off.
        note = lambda d: d.find_element(By.ID, "board-shutter-3-note").text
        self.assertEqual(note(driver), "auto-off after 2h")
        deadline = time.time() + 2 * 3600 - 2
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(deadline)) + \
            ".%03dZ" % int(deadline % 1 * 1000)
        board = self.api("/api/boards/shutter")
        board["outputs"][2]["on"] = True
        board["outputs"][2]["auto_off_at"] = stamp
        driver.execute_script("update(arguments[0])", board)
        wait(driver, lambda d: note(d).startswith("off in 1:59:5"), "the countdown")
        first = note(driver)
        wait(driver, lambda d: note(d) != first and note(d).startswith("off in 1:59:"),
             "the countdown to tick")
        if SHOTS:
            self.pictures(driver, shot)
        board["outputs"][2]["on"] = False
        board["outputs"][2]["auto_off_at"] = None
        driver.execute_script("update(arguments[0])", board)
        wait(driver, lambda d: note(d) == "auto-off after 2h", "the countdown gone")

        # Sets that share an output are one group, each output in it once, each set named.
        board.update(id="overlap", label="Overlap", interlocks=[[1, 3], [3, 4]])
        board["outputs"][3]["keep"] = None
        driver.execute_script("update(arguments[0])", board)
        group = wait(driver, lambda d: d.find_element(By.ID, "board-overlap-group-1"), "the group")
        self.assertEqual([e.get_attribute("id") for e in
                          group.find_elements(By.CSS_SELECTOR, "button[role=switch]")],
                         ["board-overlap-%d-switch" % n for n in (1, 3, 4)])
        self.assertEqual(group.find_element(By.CLASS_NAME, "group-title").text.splitlines()[:2],
                         ["up / heater — one at a time", "heater / fridge — one at a time"])
        self.assertEqual(driver.find_elements(By.ID, "board-overlap-group-2"), [])
        scroll_width = driver.execute_script("return document.documentElement.scrollWidth")
        self.assertLessEqual(scroll_width, width, "the page is wider than the screen")

    def pictures(self, driver, name, where="board-shutter"):
        driver.execute_script("document.getElementById(arguments[0]).scrollIntoView("
                              "{block: 'end'})", where)
        for scheme in ("light", "dark"):
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": scheme}]})
            time.sleep(0.2)  # the repaint after the scheme changed, before the picture
            driver.save_screenshot(os.path.join(SHOTS, "%s-%s.png" % (name, scheme)))
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

    def test_rules_on_a_phone(self):
        self.rules_at(360, 740, True, "http-rules-phone" + ("-vostemd" if VOSTEMD else ""))

    def test_rules_on_a_desktop(self):
        self.rules_at(1280, 720, False, "http-rules" + ("-vostemd" if VOSTEMD else ""))

    def test_phone(self):
        self.run_at(360, 740, True, "http-fixture-phone.png")

    def test_desktop(self):
        self.run_at(1280, 720, False, "http-fixture.png")


    def test_service_gone_and_back(self):
        """While the event stream is down, nothing can be switched, and the page says so."""
        if not VOSTEMD:
            self.skipTest("needs the real service, to stop it")
        driver = self.browser(360, 740, True)
        driver.get(self.origin + "/login")
        driver.find_element(By.ID, "user").send_keys(USER)
        driver.find_element(By.ID, "password").send_keys(PASSWORD + Keys.ENTER)
        wait(driver, lambda d: d.find_element(By.ID, "connection").text == "Live", "the stream")
        self.assertTrue(self.switch(driver, "greenhouse", 1).is_enabled())
        self.server.terminate()
        self.server.wait(timeout=10)
        wait(driver, lambda d: "cannot be reached" in d.find_element(By.ID, "connection").text,
             "the page to say the service is gone")
        self.assertIn("retrying", driver.find_element(By.ID, "connection").text)
        for n in range(1, 5):
            self.assertFalse(self.switch(driver, "greenhouse", n).is_enabled())
        self.assertFalse(driver.find_element(By.ID, "board-greenhouse-alloff").is_enabled())
        self.__class__.server = subprocess.Popen(
            [VOSTEMD, "--config", os.path.join(self.folder.name, "vostemd.toml")], env=self.env,
            stderr=self.log)
        # A service started again knows no sessions: the page asks for the login again.
        wait(driver, lambda d: d.current_url.endswith("/login"), "the login form", seconds=30)
        wait(driver, lambda d: d.find_elements(By.ID, "user"), "the login form's fields")
        driver.find_element(By.ID, "user").send_keys(USER)
        driver.find_element(By.ID, "password").send_keys(PASSWORD + Keys.ENTER)
        wait(driver, lambda d: d.find_element(By.ID, "connection").text == "Live", "the stream back")
        wait(driver, lambda d: self.switch(d, "greenhouse", 1).is_enabled(), "the switches back")


def demo_registry():
    """The registry scripts/demo-web serves, as it writes it."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                          "demo-web")
    with open(script) as f:
        text = f.read()
    start = text.index("<<BOARDS\n") + len("<<BOARDS\n")
    return text[start:text.index("\nBOARDS\n", start) + 1]


class Demo(unittest.TestCase):
    """The demo's own board, as a new user meets it: unknown, then known from the page alone."""

    @classmethod
    def setUpClass(cls):
        if not VOSTEMD:
            raise unittest.SkipTest("needs the real service")
        cls.folder = tempfile.TemporaryDirectory(prefix="vostem-demo-")
        folder = cls.folder.name
        for sub in ("ports", "state"):
            os.mkdir(os.path.join(folder, sub))
        with open(os.path.join(folder, "boards.toml"), "w") as f:
            f.write(demo_registry())
        port = free_port()
        with open(os.path.join(folder, "vostemd.toml"), "w") as f:
            f.write('[http]\nlisten = "127.0.0.1:%d"\n' % port)
        env = dict(os.environ, VOSTEM_PORT_DIR=os.path.join(folder, "ports"),
                   VOSTEM_STATE_DIR=os.path.join(folder, "state"),
                   VOSTEM_BOARDS=os.path.join(folder, "boards.toml"))
        cls.board = subprocess.Popen([BOARD, "--port-dir", os.path.join(folder, "ports"),
                                      "--quiet"], stdout=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.islink(os.path.join(folder, "ports", "com1")):
                break
            time.sleep(0.05)
        cls.log = open(os.path.join(folder, "vostemd.log"), "w")
        cls.server = subprocess.Popen([VOSTEMD, "--config", os.path.join(folder, "vostemd.toml")],
                                      env=env, stderr=cls.log)
        cls.origin = "http://127.0.0.1:%d" % port
        for _ in range(200):
            try:
                urllib.request.urlopen(cls.origin + "/api/boards", timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("vostemd did not start")

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=10)
        cls.board.terminate()
        cls.board.wait(timeout=10)
        cls.log.close()
        cls.folder.cleanup()

    browser = Page.browser
    switch = Page.switch

    def states(self, driver):
        return [self.switch(driver, "demo", n).get_attribute("aria-checked") for n in range(1, 5)]

    def shots(self, driver, name):
        if not SHOTS:
            return
        for scheme in ("light", "dark"):
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": scheme}]})
            time.sleep(0.2)  # the repaint after the scheme changed, before the picture
            driver.save_screenshot(os.path.join(SHOTS, "%s-%s.png" % (name, scheme)))
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

    def test_a_phone_brings_the_unknown_board_to_a_known_state_and_switches_it(self):
        driver = self.browser(360, 740, True)
        driver.get(self.origin + "/")
        wait(driver, lambda d: d.find_element(By.ID, "connection").text == "Live", "the stream")
        self.assertIn("unknown", driver.find_element(By.ID, "board-demo-state").text)
        setall = driver.find_element(By.ID, "board-demo-setall")
        self.assertEqual(setall.get_attribute("open"), "true")
        # Pump and grow lamp on, fan and door off, in one frame.
        driver.find_element(By.ID, "board-demo-set-1").click()
        driver.find_element(By.ID, "board-demo-set-3").click()
        driver.find_element(By.ID, "board-demo-setall-send").click()
        wait(driver, lambda d: self.states(d) == ["true", "false", "true", "false"],
             "the board known as set")
        self.assertNotIn("unknown", driver.find_element(By.ID, "board-demo-state").text)
        self.assertEqual(self.api_board()["frame"], "0C A0")
        # Known now, one output switches by itself.
        self.switch(driver, "demo", 2).click()
        wait(driver, lambda d: self.states(d) == ["true", "true", "true", "false"], "the fan on")
        scroll_width = driver.execute_script("return document.documentElement.scrollWidth")
        self.assertLessEqual(scroll_width, 360, "the page is wider than the phone")
        self.shots(driver, "http-page-phone")
        driver.find_element(By.ID, "board-demo-alloff").click()
        wait(driver, lambda d: self.states(d) == ["false"] * 4, "all off")
        self.assertEqual(self.api_board()["frame"], "0C 00")

    def test_the_desktop_picture(self):
        driver = self.browser(1280, 720, False)
        driver.get(self.origin + "/")
        wait(driver, lambda d: d.find_element(By.ID, "connection").text == "Live", "the stream")
        wait(driver, lambda d: d.find_elements(By.ID, "board-demo-1-switch"), "the card")
        self.shots(driver, "http-page")

    def test_the_shutter_on_a_phone(self):
        """The demo's shutter, known from vostemd's start: its rules on the page, pictured."""
        driver = self.browser(360, 740, True)
        driver.get(self.origin + "/")
        wait(driver, lambda d: d.find_element(By.ID, "connection").text == "Live", "the stream")

        def states(d):
            return [self.switch(d, "shutter", n).get_attribute("aria-checked") for n in range(1, 5)]
        wait(driver, lambda d: states(d) == ["false", "false", "false", "true"],
             "the start: all off but the fridge")
        for n in (2, 3):
            wait(driver, lambda d: self.switch(d, "shutter", n).is_enabled(), "the switch")
            self.switch(driver, "shutter", n).click()
        wait(driver, lambda d: states(d) == ["false", "true", "true", "true"], "down and heater on")
        self.assertEqual(self.api_board("shutter")["frame"], "07 70")
        driver.execute_script("document.getElementById('board-shutter').scrollIntoView()")
        self.shots(driver, "http-shutter-phone")

    def api_board(self, board="demo"):
        with urllib.request.urlopen(self.origin + "/api/boards/" + board, timeout=10) as answer:
            return json.load(answer)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
