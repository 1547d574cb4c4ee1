#!/usr/bin/python3
"""The test lab's own tools against vostemd and the simulated board, on loopback only: labgrid's
NetworkPowerDriver (rest model) and ExternalPowerDriver, pdudaemon with our driver behind its
HTTP listener, and LAVA's power commands. Each tool's configuration is the README's block, as
written there, with this test's own addresses and password put in.

    lab_tools_test.py README VOSTEMD VOSTEMCTL VOSTEM_BOARD PYTHON_DIR
"""
import base64
import fcntl
import json
import os
import queue
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

README, VOSTEMD, VOSTEMCTL, BOARD, PYTHON_DIR = sys.argv[1:6]
del sys.argv[1:6]
sys.path.insert(0, PYTHON_DIR)

import labgrid  # noqa: E402
import requests  # noqa: E402
from labgrid.driver.powerdriver import NetworkPowerDriver  # noqa: E402
from labgrid.remote.config import ResourceConfig  # noqa: E402
from labgrid.resource.power import NetworkPowerPort  # noqa: E402

USER, PASSWORD = "lava", "relays for everyone"

# dut-rack is the README's board; fresh has never been switched whole, so its state is unknown.
REGISTRY = """[[board]]
id = "dut-rack"
label = "DUT rack"
port = 1
address = 12

[[board]]
id = "fresh"
label = "Never switched"
port = 1
address = 13
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def readme_blocks():
    """The README's code blocks that follow a "<!-- lab: NAME -->" line, by NAME."""
    with open(README) as f:
        text = f.read()
    return {m.group(1): m.group(2)
            for m in re.finditer(r"<!-- lab: ([\w-]+) -->\n```\w*\n(.*?)```", text, re.S)}


class Lab:
    """vostemd with a users file on a loopback port, the simulated board on port 1, a state
    folder of their own; the frames the board receives, each with the time it arrived."""

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory(prefix="vostem-lab-tools-")
        self.path = self.folder.name
        for sub in ("ports", "state"):
            os.mkdir(os.path.join(self.path, sub))
        with open(os.path.join(self.path, "boards.toml"), "w") as f:
            f.write(REGISTRY)
        users = os.path.join(self.path, "users")
        hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=PASSWORD + "\n",
                                capture_output=True, text=True, check=True).stdout.strip()
        with open(os.open(users, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(USER + ":" + hashed + "\n")
        self.port = free_port()
        self.config = os.path.join(self.path, "vostemd.toml")
        with open(self.config, "w") as f:
            f.write('[http]\nlisten = "127.0.0.1:%d"\nusers_file = "%s"\n' % (self.port, users))
        bindir = os.path.dirname(VOSTEMCTL)
        self.env = dict(os.environ, VOSTEM_PORT_DIR=os.path.join(self.path, "ports"),
                        VOSTEM_STATE_DIR=os.path.join(self.path, "state"),
                        VOSTEM_BOARDS=os.path.join(self.path, "boards.toml"),
                        PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
        # labgrid runs its commands in this process's environment, as on a lab's worker.
        os.environ.update(self.env)
        self.frames = queue.Queue()
        self.board = subprocess.Popen([BOARD, "--port-dir", os.path.join(self.path, "ports"),
                                       "--quiet"], stdout=subprocess.PIPE, text=True, bufsize=1)
        threading.Thread(target=self._read_frames, daemon=True).start()
        self.link = os.path.join(self.path, "ports", "com1")
        for _ in range(200):
            if os.path.islink(self.link):
                break
            time.sleep(0.05)
        self.device = os.readlink(self.link)
        self.ctl("set", "dut-rack", "0000")
        self.expect_frames("0000")
        self.log = open(os.path.join(self.path, "vostemd.log"), "w")
        self.start()

    def _read_frames(self):
        for line in self.board.stdout:
            found = re.search(r"\[([0-9A-F]{2}) ([0-9A-F]{2})\]", line)
            if found:
                mask = int(found.group(2), 16)
                self.frames.put((int(found.group(1), 16),
                                 "".join("1" if mask & (0x80 >> i) else "0" for i in range(4)),
                                 time.monotonic()))

    def start(self):
        self.server = subprocess.Popen([VOSTEMD, "--config", self.config], env=self.env,
                                       stderr=self.log)
        self.origin = "http://127.0.0.1:%d" % self.port
        for _ in range(400):
            try:
                urllib.request.urlopen(self.origin + "/login", timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("vostemd did not start: " + self.log_text())

    def log_text(self):
        with open(self.log.name) as f:
            return f.read()

    def ctl(self, *args, check=True):
        return subprocess.run([VOSTEMCTL] + list(args), env=self.env, check=check,
                              capture_output=True, text=True)

    def expect_frames(self, *outputs, address=12, seconds=20):
        """The next frames on the line, as "1010" each, output 1 first; their arrival times."""
        times = []
        for want in outputs:
            try:
                got_address, got, at = self.frames.get(timeout=seconds)
            except queue.Empty:
                raise AssertionError("no frame %s arrived within %d s" % (want, seconds))
            if (got_address, got) != (address, want):
                raise AssertionError("frame %d %s arrived, expected %d %s"
                                     % (got_address, got, address, want))
            times.append(at)
        return times

    def expect_quiet(self, seconds=0.3):
        try:
            frame = self.frames.get(timeout=seconds)
        except queue.Empty:
            return
        raise AssertionError("an unexpected frame: %r" % (frame,))

    def api(self, method, path, body=None, auth=True):
        request = urllib.request.Request(self.origin + path, method=method,
                                         data=None if body is None else body.encode())
        if auth:
            token = base64.b64encode((USER + ":" + PASSWORD).encode()).decode()
            request.add_header("Authorization", "Basic " + token)
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return answer.status, answer.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def stop(self, sig=signal.SIGTERM):
        self.server.send_signal(sig)
        return self.server.wait(timeout=30)

    def close(self):
        if self.server.poll() is None:
            self.stop()
        self.board.terminate()
        self.board.wait(timeout=10)
        self.board.stdout.close()
        self.log.close()
        self.folder.cleanup()


def ours(text, lab, extra=()):
    """A README block with this lab's addresses and password."""
    text = text.replace("relays.lab:8080", "127.0.0.1:%d" % lab.port)
    text = text.replace("lava:PASSWORD@", "%s:%s@" % (USER, PASSWORD.replace(" ", "%20")))
    for old, new in extra:
        text = text.replace(old, new)
    return text


class LabTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        cls.blocks = readme_blocks()

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def write(self, name, text):
        path = os.path.join(self.lab.path, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def target(self, block):
        environment = labgrid.Environment(self.write("env.yaml", ours(self.blocks[block], self.lab)))
        return environment.get_target("main")

    def setUp(self):
        # Every case starts from a known board with nothing in flight.
        self.lab.ctl("set", "dut-rack", "0000")
        self.lab.expect_frames("0000")


class Labgrid(LabTest):
    def test_rest_model_switches_reads_and_cycles(self):
        target = self.target("environment")
        power = target.get_driver("NetworkPowerDriver")
        power.delay = 0.2  # the README's 5 s, shorter here
        power.on()
        self.lab.expect_frames("1000")
        self.assertIs(power.get(), True)
        power.off()
        self.lab.expect_frames("0000")
        self.assertIs(power.get(), False)
        power.cycle()
        self.lab.expect_frames("0000", "1000")
        self.assertIs(power.get(), True)
        target.deactivate(power)

    def test_the_exporters_resource_is_the_same_port(self):
        config = ResourceConfig(self.write("exporter.yaml", ours(self.blocks["exporter"], self.lab)))
        params = config.data["dut-rack-power"]["NetworkPowerPort"]
        target = labgrid.Target("exported")
        NetworkPowerPort(target, None, **params)
        power = NetworkPowerDriver(target, None)
        target.activate(power)
        power.on()
        self.lab.expect_frames("1000")
        self.assertIs(power.get(), True)

    def test_an_unknown_state_raises_and_never_reads_as_off(self):
        target = labgrid.Environment(self.write("fresh.yaml", ours(
            self.blocks["environment"], self.lab, [("/dut-rack/", "/fresh/")]))).get_target("main")
        power = target.get_driver("NetworkPowerDriver")
        with self.assertRaises(requests.HTTPError) as raised:
            power.get()
        self.assertEqual(raised.exception.response.status_code, 409)
        self.assertIn("is not known", raised.exception.response.json()["detail"])
        power.on()  # refused by vostemd, and labgrid does not look: nothing reaches the line
        self.lab.expect_quiet()
        with self.assertRaises(requests.HTTPError):
            power.get()

    def test_a_failed_line_raises_until_a_frame_reaches_the_board(self):
        power = self.target("environment").get_driver("NetworkPowerDriver")
        self.assertIs(power.get(), False)
        # Another program holds the port: the line refuses the frame, nothing is sent.
        holder = os.open(self.lab.device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            power.on()  # labgrid ignores the PUT's answer
            self.lab.expect_quiet()
            with self.assertRaises(requests.HTTPError) as raised:
                power.get()
            self.assertEqual(raised.exception.response.status_code, 502)
            self.assertIn("may not be as asked", raised.exception.response.json()["detail"])
        finally:
            os.close(holder)
        power.on()
        self.lab.expect_frames("1000")
        self.assertIs(power.get(), True)

    def test_a_wrong_password_raises(self):
        power = labgrid.Environment(self.write("wrong.yaml", ours(
            self.blocks["environment"], self.lab,
            [(PASSWORD.replace(" ", "%20"), "guess")]))).get_target("main").get_driver(
                "NetworkPowerDriver")
        with self.assertRaises(requests.HTTPError) as raised:
            power.get()
        self.assertEqual(raised.exception.response.status_code, 401)

    def test_external_power_driver_runs_vostemctl(self):
        target = self.target("external")
        power = target.get_driver("ExternalPowerDriver")
        power.on()
        self.lab.expect_frames("1000")
        power.off()
        self.lab.expect_frames("0000")
        power.cycle()  # vostemctl cycle, 5 s off as written
        off, on = self.lab.expect_frames("0000", "1000")
        self.assertGreaterEqual(on - off, 4.9)
        # A command that fails is an error in labgrid, not a silent success.
        power.cmd_on = power.cmd_on.replace("dut-rack", "fresh")
        with self.assertRaises(Exception) as raised:
            power.on()
        self.assertIn("exit status 2", str(raised.exception))
        self.lab.expect_quiet()


class Cycle(LabTest):
    def test_answered_after_the_on_frame_and_one_at_a_time(self):
        answers = []

        def ask():
            answers.append(self.lab.api("POST", "/api/boards/dut-rack/outputs/1/cycle", "1s"))

        first = threading.Thread(target=ask)
        first.start()
        self.lab.expect_frames("0000")
        second = threading.Thread(target=ask)
        second.start()
        first.join()
        second.join()
        self.lab.expect_frames("1000")
        self.lab.expect_quiet()
        for status, body in answers:
            self.assertEqual(status, 200, body)
            self.assertTrue(json.loads(body)["outputs"][0]["on"])

    def test_a_client_that_goes_away_and_a_killed_service_still_end_it(self):
        # The client goes away during the off time; the service carries the cycle on.
        token = base64.b64encode((USER + ":" + PASSWORD).encode()).decode()
        with socket.create_connection(("127.0.0.1", self.lab.port)) as s:
            s.sendall(("POST /api/boards/dut-rack/outputs/1/cycle HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Authorization: Basic %s\r\nContent-Length: 5\r\n\r\n300ms" % token).encode())
            self.lab.expect_frames("0000")
        self.lab.expect_frames("1000")
        # Killed during the off time: the next start switches it on.
        self.lab.ctl("set", "dut-rack", "0000")
        self.lab.expect_frames("0000")
        def asked_and_cut_off():
            try:
                self.lab.api("POST", "/api/boards/dut-rack/outputs/1/cycle", "1h")
            except OSError:
                pass  # the service was killed under it

        threading.Thread(target=asked_and_cut_off, daemon=True).start()
        self.lab.expect_frames("0000")
        self.lab.stop(signal.SIGKILL)
        self.lab.expect_quiet()
        self.lab.start()
        self.lab.expect_frames("1000")
        self.assertEqual(self.lab.api("GET", "/api/boards/dut-rack/outputs/1/value"), (200, "1"))


class Pdudaemon(LabTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        lab = cls.lab
        # The credential the README's unit lines hand in, as systemd does: a folder of its own.
        unit = cls.blocks["pdudaemon-unit"]
        name = re.search(r"LoadCredential=([\w-]+):", unit).group(1)
        credentials = os.path.join(lab.path, "credentials")
        os.mkdir(credentials, 0o700)
        with open(os.open(os.path.join(credentials, name), os.O_WRONLY | os.O_CREAT, 0o600),
                  "w") as f:
            f.write(PASSWORD + "\n")
        os.environ["CREDENTIALS_DIRECTORY"] = credentials
        cls.pdu_port = free_port()
        config = json.loads(ours(cls.blocks["pdudaemon"], lab, [
            ('"port": 16421', '"port": %d' % cls.pdu_port)]))
        cls.config = os.path.join(lab.path, "pdudaemon.conf")
        with open(cls.config, "w") as f:
            json.dump(config, f)
        cls.pdu_log = open(os.path.join(lab.path, "pdudaemon.log"), "w")
        cls.pdu = subprocess.Popen(
            ["/usr/sbin/pdudaemon", "--conf", cls.config, "--loglevel", "DEBUG"],
            env=dict(lab.env, PYTHONPATH=PYTHON_DIR, CREDENTIALS_DIRECTORY=credentials),
            stdout=cls.pdu_log, stderr=cls.pdu_log)
        cls.pdu_origin = "http://localhost:%d" % cls.pdu_port
        for _ in range(400):
            try:
                urllib.request.urlopen(cls.pdu_origin + "/power/control/on", timeout=1).close()
            except urllib.error.HTTPError as e:
                e.close()
                return  # it answers: an invalid request
            except OSError:
                time.sleep(0.05)
        with open(cls.pdu_log.name) as f:
            raise RuntimeError("pdudaemon did not start: " + f.read())

    @classmethod
    def tearDownClass(cls):
        cls.pdu.terminate()
        cls.pdu.wait(timeout=30)
        cls.pdu_log.close()
        super().tearDownClass()

    def lava(self, block, name):
        commands = dict(re.findall(r"\{% set (\w+) = '(.*)' %\}", self.blocks[block]))
        command = ours(commands[name], self.lab, [("localhost:16421", "localhost:%d" % self.pdu_port)])
        return subprocess.run(command, shell=True, env=self.lab.env, capture_output=True, text=True)

    def test_on_off_and_reboot_through_the_http_listener_as_lava_asks(self):
        for name, frames in (("power_on_command", ["1000"]), ("power_off_command", ["0000"])):
            done = self.lava("lava-pdudaemon", name)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.lab.expect_frames(*frames)
        self.lab.ctl("set", "dut-rack", "1000")
        self.lab.expect_frames("1000")
        done = self.lava("lava-pdudaemon", "hard_reset_command")
        self.assertEqual(done.returncode, 0, done.stderr)
        off, on = self.lab.expect_frames("0000", "1000")
        # pdudaemon's own delay, 5 s by default, and nothing else added.
        self.assertGreaterEqual(on - off, 4.9)
        self.lab.expect_quiet()

    def test_lava_runs_vostemctl_on_the_worker(self):
        for name, frames in (("power_on_command", ["1000"]), ("power_off_command", ["0000"]),
                             ("hard_reset_command", ["0000", "1000"])):
            done = self.lava("lava", name)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.lab.expect_frames(*frames)

    def driver(self, **changes):
        from pdudaemon.drivers.driver import PDUDriver
        with open(self.config) as f:
            settings = json.load(f)["pdus"]["dut-rack"]
        settings.update(changes)
        return PDUDriver.select("vostem")("dut-rack", settings)

    def test_every_failure_raises_with_what_went_wrong(self):
        from pdudaemon.drivers.driver import FailedRequestException
        loose = os.path.join(self.lab.path, "loose-password")
        with open(os.open(loose, os.O_WRONLY | os.O_CREAT, 0o644), "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(loose, 0o644)
        wrong = os.path.join(self.lab.path, "wrong-password")
        with open(os.open(wrong, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("guess\n")
        cases = [
            ("a wrong password", dict(password_file=wrong), 1, "answered 401"),
            ("a password file anyone reads", dict(password_file=loose), 1, "chmod o-rw"),
            ("no password file", dict(password_file=loose + ".gone"), 1, "cannot read"),
            ("an unknown state", dict(board="fresh"), 1, "is not known"),
            ("no such board", dict(board="cellar"), 1, "answered 404"),
            ("a port that is no output", {}, 7, "1 to 4"),
            ("nobody listening", dict(url="http://127.0.0.1:%d" % free_port()), 1,
             "cannot reach vostemd"),
            ("a credential systemd did not hand in", dict(password_file="other-password"), 1,
             "cannot read"),
        ]
        for what, changes, port, message in cases:
            with self.subTest(what):
                with self.assertRaises(FailedRequestException) as raised:
                    self.driver(**changes).handle("on", port)
                self.assertIn(message, str(raised.exception))
        credentials = os.environ.pop("CREDENTIALS_DIRECTORY")
        try:
            with self.assertRaises(FailedRequestException) as raised:
                self.driver().handle("on", 1)
            self.assertIn("LoadCredential=vostem-password:", str(raised.exception))
        finally:
            os.environ["CREDENTIALS_DIRECTORY"] = credentials
        self.lab.expect_quiet()
        with self.assertRaises(FailedRequestException):
            self.driver(url="ftp://relays.lab")

    def test_the_driver_is_found_by_its_entry_point_and_switches_each_output(self):
        driver = self.driver()
        self.assertEqual(type(driver).__module__, "vostem_pdudaemon")
        # pdudaemon's ports as numbers, or as text where a listener hands them on unread.
        for request, port, frame in (("on", 1, "1000"), ("on", 4, "1001"), ("off", "4", "1000")):
            driver.handle(request, port)
            self.lab.expect_frames(frame)


if __name__ == "__main__":
    unittest.main(verbosity=2)
