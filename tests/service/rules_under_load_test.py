#!/usr/bin/python3
"""The rules of one board held under load from every face at once: several vostemctl processes,
MQTT through a private mosquitto and HTTP, all pressing one shuttered board at random, while
vostemd is killed with SIGKILL and started again. Afterwards the simulated board's frame log
(each frame with the time it arrived) is checked: never both of the interlock on, never one of
it on within the dead time after the other went off, the kept fridge never off after the start
frame, every heater run ended by its auto-off within bounds (also across the kills, and on a
second board whose start restores its remembered state), only those two boards' addresses on
the line; and the faces' refusals name the rule.

    rules_under_load_test.py VOSTEMD VOSTEMCTL VOSTEM_BOARD

VOSTEM_TEST_SEED=N repeats a run's random choices (the seed is printed at the start); the
interleaving of the programs is the machine's own and is never the same twice. With
VOSTEM_TEST_KEEP=1 the run's folder (the frame log, vostemd's log, the states) is kept.
"""
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

VOSTEMD, VOSTEMCTL, BOARD = sys.argv[1:4]

ADDRESS = 7
NAMES = ["up", "down", "heater", "fridge"]  # outputs 1 to 4
DEAD_TIME_MS = 300
AUTO_OFF_MS = 1000
# How late vostemd may switch the heater off: after its deadline while it runs, after its start
# when it was not running at the deadline. The sanitizers' build runs the service several times
# slower, and under a loaded machine that alone has passed 100 ms: there the bound is wider,
# and the plain build's test holds the service to its promise.
AUTO_OFF_BOUND_MS = 300 if os.environ.get("VOSTEM_TEST_SANITIZED") else 100
# The oven, on the same line, is switched only while vostemd is down and once after each start:
# its start restores what was remembered, so its element's auto-off at start is vostemd's own
# doing (the shutter's start frame switches its heater off by itself).
OVEN = 9
OVEN_NAMES = ["fan", "element", "light", "spit"]
REGISTRY = """[[board]]
id = "shutter"
port = 1
address = %d
outputs = ["up", "down", { id = "heater", auto_off = "%dms" }, { id = "fridge", keep = "on" }]
interlocks = [["up", "down"]]
dead_time = "%dms"
start = "off"

[[board]]
id = "oven"
port = 1
address = %d
outputs = ["fan", { id = "element", auto_off = "%dms" }, "light", "spit"]
start = "restore"
""" % (ADDRESS, AUTO_OFF_MS, DEAD_TIME_MS, OVEN, AUTO_OFF_MS)

# The frame log's clock is the board's read of the line, not the sender's write: a frame is
# stamped when the board's process gets to read it, after the pseudo-terminal's kernel worker
# passed it on and the scheduler ran the board. A gap between two frames looks shorter than the
# sender made it by that delay of the first frame (the programs time a dead time from their
# record of the frame, which follows its write, so the gap they make is never short). Runs here
# showed gaps of 300 ms as short as 298.2 ms, under the sanitizers with three other runs beside
# them. Bounds measured between frames allow this much for it, and no more.
LOG_CLOCK_MS = 15

LOAD_SECONDS = 24
KILLS_AT = (7.0, 15.5)  # seconds into the load
DOWN_SECONDS = 1.6      # longer than the auto-off, so that a heater deadline passes while down

FRAME = re.compile(r"^(\d+\.\d{3}) board +(\d+):.*\[([0-9A-F]{2}) ([0-9A-F]{2})\]")
# What else the MQTT error topic says under this load: commands replaced by later whole-board
# ones, pulses past the board's bound of waiting frames, and a change given up after other
# programs switched its interlock three times in a row.
EXPECTED_ERRORS = (r"superseded by a later one before the line was free",
                   r"frames are already waiting for board shutter: this pulse was refused",
                   r"^Other programs keep switching the outputs of an interlock")
GIVEN_UP = "Other programs keep switching the outputs of an interlock"
INTERLOCK_WORDS = ("up and down would be on at once", "interlock")
KEEP_WORDS = ("fridge is kept on",)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def now_ms():
    # The clock the board stamps its frames with (CLOCK_MONOTONIC).
    return time.monotonic() * 1000.0


def bits(mask):
    return "".join("1" if mask & (0x80 >> i) else "0" for i in range(4))


# --- The random commands, one description for every face -------------------------------------

def pick(rng):
    """A command: (kind, output or None, value). The weights keep the line busy with the
    interlock, and switch the heater off seldom (about one command in a hundred), so that most
    of its runs last until its auto-off."""
    r = rng.random()
    if r < 0.38:
        return ("switch", rng.choice(["up", "down"]), rng.choice(["on", "on", "off", "toggle"]))
    if r < 0.48:
        return ("pulse", rng.choice(["up", "down"]), rng.randrange(50, 500))
    if r < 0.70:
        shutter = rng.choice(["00", "10", "01", "10", "01", "11"])
        heater = "0" if rng.random() < 0.01 else "1"
        fridge = "0" if rng.random() < 0.08 else "1"
        return ("set", None, shutter + heater + fridge)
    if r < 0.80:
        if rng.random() < 0.03:
            return ("switch", "heater", rng.choice(["off", "toggle"]))
        return ("switch", "heater", "on")
    if r < 0.90:
        return ("switch", "fridge", rng.choice(["off", "toggle", "on"]))
    if r < 0.995:
        # A pulse of the fridge on switches nothing (it is on); one off would switch it.
        return ("pulse-off" if rng.random() < 0.5 else "pulse", "fridge", rng.randrange(50, 300))
    return ("switch", "all", "off")


def breaks_rule(command):
    """Which rule the command breaks whatever the board's state: "interlock", "keep" or None."""
    kind, output, value = command
    if kind == "set":
        if value[3] == "0":
            return "keep"
        if value[:2] == "11":
            return "interlock"
        return None
    if output == "fridge" and (kind == "pulse-off" or value in ("off", "toggle")):
        return "keep"
    return None


def names_rule(text, rule=None):
    """Whether the text names the rule, or with None either rule: a change that rode in one
    frame with a later one of another face gets that frame's answer."""
    if rule is None:
        return names_rule(text, "interlock") or names_rule(text, "keep")
    words = INTERLOCK_WORDS if rule == "interlock" else KEEP_WORDS
    return all(w in text for w in words)


def carried_out(command, answer):
    """Whether an HTTP answer's board shows the command's own change: the digits of a set, or
    the fridge off."""
    try:
        outputs = "".join("1" if o["on"] else "0" for o in json.loads(answer)["outputs"])
    except (ValueError, KeyError, TypeError):
        return True  # no board to tell by: taken at its word
    kind, output, value = command
    if kind == "set":
        return outputs == value
    return outputs[NAMES.index(output)] == "0" if output == "fridge" else True


class Run:
    def __init__(self, seed):
        self.seed = seed
        self.path = tempfile.mkdtemp(prefix="vostem-rules-load-")
        for sub in ("ports", "state"):
            os.mkdir(os.path.join(self.path, sub))
        self.registry = os.path.join(self.path, "boards.toml")
        with open(self.registry, "w") as f:
            f.write(REGISTRY)
        self.broker_port = None
        self.http_port = None
        self.config = os.path.join(self.path, "vostemd.toml")
        # vostemd says when it is ready by the service manager's protocol: the time it did is
        # when its auto-off must have caught up with what it missed.
        self.notify_path = os.path.join(self.path, "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        self.ready = threading.Event()
        self.ready_at = None
        threading.Thread(target=self._hear_notify, daemon=True).start()
        self.env = dict(os.environ, VOSTEM_PORT_DIR=os.path.join(self.path, "ports"),
                        VOSTEM_STATE_DIR=os.path.join(self.path, "state"),
                        VOSTEM_BOARDS=self.registry)
        self.processes = []
        self.lock = threading.Lock()
        self.running = []   # (ready, down) in ms, down None while it runs
        self.spawned = []   # when each vostemd was started, in ms
        self.records = []   # (face, command, outcome dict)
        self.errors = []    # the MQTT error topic's messages
        self.stop_load = threading.Event()
        self.daemon = None
        self.killer_failed = None

    def _hear_notify(self):
        while True:
            try:
                message = self.notify.recv(4096).decode(errors="replace")
            except OSError:
                return
            if "READY=1" in message.split("\n"):
                self.ready_at = now_ms()
                self.ready.set()

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, **kw)
        self.processes.append(p)
        return p

    def start_broker(self):
        # A free port may be taken by another program before mosquitto binds it (other tests
        # run beside this one): then mosquitto ends at once, and another port is tried.
        conf = os.path.join(self.path, "mosquitto.conf")
        self.broker_log = open(os.path.join(self.path, "mosquitto.log"), "w")
        for _ in range(5):
            port = free_port()
            with open(conf, "w") as f:
                f.write("listener %d 127.0.0.1\nallow_anonymous true\n" % port)
                if os.getuid() == 0:
                    f.write("user root\n")
            broker = self.spawn(["mosquitto", "-c", conf], stdout=self.broker_log,
                                stderr=subprocess.STDOUT)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and broker.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            # A listener found there may be another program's, with mosquitto about to end.
            time.sleep(0.2)
            if broker.poll() is None and time.monotonic() < deadline:
                self.broker_port = port
                break
        else:
            raise RuntimeError("mosquitto did not start: see " + self.broker_log.name)
        self.errors_file = open(os.path.join(self.path, "errors.txt"), "w")
        self.spawn(["mosquitto_sub", "-p", str(self.broker_port), "-q", "1",
                    "-t", "vostem/shutter/error"], stdout=self.errors_file)

    def start_board(self):
        self.frames_path = os.path.join(self.path, "frames.log")
        self.frames_file = open(self.frames_path, "w")
        self.board = self.spawn([BOARD, "--port-dir", os.path.join(self.path, "ports"), "--quiet",
                                 "--times"], stdout=self.frames_file)
        link = os.path.join(self.path, "ports", "com1")
        deadline = time.monotonic() + 20
        while not os.path.islink(link):
            if time.monotonic() > deadline:
                raise RuntimeError("the simulated board did not link com1")
            time.sleep(0.02)
        self.terminal = os.readlink(link)

    def write_config(self):
        self.http_port = free_port()
        with open(self.config, "w") as f:
            f.write('[mqtt]\nurl = "mqtt://127.0.0.1:%d"\nclient_id = "vostem-rules-load"\n'
                    '[http]\nlisten = "127.0.0.1:%d"\n' % (self.broker_port, self.http_port))

    def start_vostemd(self):
        if not hasattr(self, "daemon_log"):
            self.daemon_log = open(os.path.join(self.path, "vostemd.log"), "w")
            self.write_config()
        # The HTTP port may have been taken meanwhile by another program (other tests run
        # beside this one): vostemd then stops, and starts again on another.
        for _ in range(5):
            self.ready.clear()
            with self.lock:
                self.spawned.append(now_ms())
            logged = os.path.getsize(self.daemon_log.name)
            self.daemon = self.spawn([VOSTEMD, "--config", self.config],
                                     env=dict(self.env, NOTIFY_SOCKET=self.notify_path),
                                     stderr=self.daemon_log)
            deadline = time.monotonic() + 30
            while not self.ready.wait(0.05):
                if self.daemon.poll() is not None or time.monotonic() > deadline:
                    break
            if self.ready.is_set():
                with self.lock:
                    self.running.append([self.ready_at, None])
                return
            if (self.daemon.poll() is None or
                    "Address already in use" not in self.log_text(whole=True)[logged:]):
                break
            self.write_config()
        raise RuntimeError("vostemd did not say it was ready within 30 s: " + self.log_text())

    def holds_line(self):
        """Whether vostemd has the board's pseudo-terminal open."""
        folder = "/proc/%d/fd" % self.daemon.pid
        for fd in os.listdir(folder):
            try:
                if os.readlink(os.path.join(folder, fd)) == self.terminal:
                    return True
            except OSError:
                pass
        return False

    def stop_vostemd(self, sig):
        down = now_ms()
        if sig == signal.SIGKILL and os.getuid() != 0:
            # Killed while it holds the line open, vostemd leaves the pseudo-terminal exclusive
            # (TIOCEXCL) for everyone but root until the board closes it (vostemctl(1)): only
            # root goes on pressing then. Anyone else kills it stopped with the line closed.
            for _ in range(1000):
                self.daemon.send_signal(signal.SIGSTOP)
                while not self.stopped():
                    time.sleep(0.0005)
                if not self.holds_line():
                    break
                self.daemon.send_signal(signal.SIGCONT)
                time.sleep(0.002)
        with self.lock:
            self.running[-1][1] = down
        self.daemon.send_signal(sig)
        self.daemon.wait(timeout=30)

    def stopped(self):
        with open("/proc/%d/stat" % self.daemon.pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("T", "t")

    def log_text(self, whole=False):
        self.daemon_log.flush()
        with open(self.daemon_log.name) as f:
            text = f.read()
        return text if whole else text[-4000:]

    def record(self, face, command, **outcome):
        with self.lock:
            self.records.append((face, command, outcome))

    # --- The faces ------------------------------------------------------------------------------

    def ctl_args(self, command):
        kind, output, value = command
        if kind == "set":
            return ["set", "shutter", value]
        if kind == "pulse":
            return ["pulse", "shutter", "--for", "%dms" % value, output]
        if kind == "pulse-off":
            return ["pulse", "shutter", "--off", "--for", "%dms" % value, output]
        return [value, "shutter", output]

    def vostemctl(self, *args, timeout=45):
        # Longer than vostemctl waits for the line's lock (30 s): one still running then hangs.
        return subprocess.run([VOSTEMCTL] + list(args), env=self.env, capture_output=True,
                              text=True, timeout=timeout)

    def ctl_worker(self, rng):
        while not self.stop_load.is_set():
            command = pick(rng)
            try:
                done = self.vostemctl(*self.ctl_args(command))
            except subprocess.TimeoutExpired as e:
                self.record("vostemctl", command, status="hung", text=str(e))
                continue
            self.record("vostemctl", command, status=done.returncode, text=done.stderr)
            time.sleep(rng.random() * 0.03)

    def mqtt_worker(self, rng):
        while not self.stop_load.is_set():
            command = pick(rng)
            kind, output, value = command
            if kind == "pulse-off":
                kind = "pulse"  # the MQTT face pulses on only
                command = (kind, output, value)
            if kind == "set":
                topic, payload = "vostem/shutter/set", value
            elif kind == "pulse":
                topic, payload = "vostem/shutter/%s/pulse" % output, "%dms" % value
            elif output == "all":
                # The MQTT face's whole-board object takes output numbers.
                topic, payload = "vostem/shutter/set", json.dumps({"1": "OFF", "2": "OFF",
                                                                   "3": "OFF"})
            else:
                topic, payload = "vostem/shutter/%s/set" % output, value.upper()
            try:
                done = subprocess.run(["mosquitto_pub", "-p", str(self.broker_port), "-q", "1",
                                       "-t", topic, "-m", payload], capture_output=True,
                                      text=True, timeout=30)
            except subprocess.TimeoutExpired as e:
                self.record("mqtt", command, status="hung", text=str(e))
                continue
            self.record("mqtt", command, status=done.returncode, text=done.stderr)
            time.sleep(0.02 + rng.random() * 0.06)

    def http(self, method, path, body):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.http_port, path),
                                         method=method, data=body.encode())
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return answer.status, answer.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def http_worker(self, rng):
        while not self.stop_load.is_set():
            command = pick(rng)
            kind, output, value = command
            if kind == "set":
                method, path, body = "PUT", "/api/boards/shutter", value
            elif kind in ("pulse", "pulse-off"):
                method, path = "POST", "/api/boards/shutter/outputs/%s/pulse" % output
                body = json.dumps({"for": "%dms" % value, "off": kind == "pulse-off"})
            elif output == "all":
                method, path, body = "PUT", "/api/boards/shutter", json.dumps(
                    {n: "OFF" for n in NAMES if n != "fridge"})
            else:
                method, path = "POST", "/api/boards/shutter/outputs/%s" % output
                body = value.upper()
            try:
                status, text = self.http(method, path, body)
            except OSError as e:
                # vostemd is down, or was killed while it answered.
                status, text = None, str(e)
                time.sleep(0.05)
            self.record("http", command, status=status, text=text)
            time.sleep(rng.random() * 0.03)

    def killer(self):
        try:
            self.kill_and_restart()
        except Exception as e:  # raised again once the load has stopped
            self.killer_failed = e
            self.stop_load.set()

    def kill_and_restart(self):
        began = time.monotonic()
        for at in KILLS_AT:
            time.sleep(max(0.0, began + at - time.monotonic()))
            self.stop_vostemd(signal.SIGKILL)
            # The heater on just now: its deadline passes while no vostemd is there.
            self.vostemctl("off", "shutter", "heater")
            self.vostemctl("on", "shutter", "heater")
            self.vostemctl("set", "oven", "1100")
            time.sleep(DOWN_SECONDS)
            self.start_vostemd()
            # And once while it runs, through its own face.
            time.sleep(0.3)
            self.http("POST", "/api/boards/oven/outputs/element", "ON")

    def load(self):
        threads = []
        for i in range(3):
            threads.append(threading.Thread(target=self.ctl_worker,
                                            args=(random.Random(self.seed * 10 + i),)))
        threads.append(threading.Thread(target=self.mqtt_worker,
                                        args=(random.Random(self.seed * 10 + 3),)))
        for i in range(2):
            threads.append(threading.Thread(target=self.http_worker,
                                            args=(random.Random(self.seed * 10 + 4 + i),)))
        killer = threading.Thread(target=self.killer)
        for t in threads + [killer]:
            t.start()
        killer.join()
        self.stop_load.wait(max(0.0, LOAD_SECONDS - KILLS_AT[-1] - DOWN_SECONDS))
        self.stop_load.set()
        for t in threads:
            t.join()
        if self.killer_failed:
            raise self.killer_failed

    def close(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.notify.close()
        if os.environ.get("VOSTEM_TEST_KEEP"):
            print("the run's folder is kept: " + self.path)
        else:
            shutil.rmtree(self.path, ignore_errors=True)


# --- The checks ------------------------------------------------------------------------------

def read_frames(path):
    frames = []
    with open(path) as f:
        for line in f:
            found = FRAME.match(line)
            if found:
                frames.append((float(found.group(1)), int(found.group(3), 16),
                               bits(int(found.group(4), 16))))
            elif line.strip():
                frames.append((None, None, line.strip()))  # a warning of the board
    return frames


def read_switch_log(path):
    """Who sent each frame, from the switch log: (address, outputs, face and who) for every
    record of a frame that reached the line, in the line's order."""
    sent = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return sent
    for record in text.split("\x1e"):
        try:
            r = json.loads(record)
        except ValueError:
            continue  # a torn record of a program killed while it wrote
        if r.get("frame") and r.get("after") and r.get("outcome") != "refused":
            sent.append((r["address"], r["after"], "%s %s" % (r.get("face"), r.get("who"))))
    return sent


def who_sent(frames, sent):
    """Each frame's sender where the switch log tells it, matched in order. A frame with no
    record near it in the log (sent by a vostemd killed before it recorded it) stays unnamed."""
    by = {}  # by the frame's own entry in the log: two frames read at once share their time
    j = 0
    for frame in frames:
        for k in range(j, min(j + 8, len(sent))):
            if sent[k][:2] == frame[1:]:
                by[id(frame)] = sent[k][2]
                j = k + 1
                break
    return by


class Checks:
    def __init__(self, run, frames, by=None):
        self.run = run
        self.frames = frames  # the shutter's, once all() has looked at every board's
        self.oven = []
        self.broken = []
        self.by = by or {}

    def around(self, i, frames, before=4, after=3):
        """The board's frames around frame i, with their times relative to it and vostemd's
        life."""
        base = frames[i][0]
        lines = []
        note = self.killed_before(frames[i][0]) if len(self.run.running) > 1 else None
        names = " ".join(OVEN_NAMES if frames[i][1] == OVEN else NAMES)
        for j in range(max(0, i - before), min(len(frames), i + after + 1)):
            t, address, outputs = frames[j]
            mark = ">" if j == i else " "
            lines.append("    %s %+9.3f ms  board %s  %s  (%s)%s"
                         % (mark, t - base, address, outputs, names,
                            "  by " + self.by[id(frames[j])] if id(frames[j]) in self.by else ""))
        lines.append("    vostemd ready/down (ms, relative): " + ", ".join(
            "%+.0f/%s" % (r - base, "-" if d is None else "%+.0f" % (d - base))
            for r, d in self.run.running))
        if note:
            lines.append(note)
        return "\n".join(lines)

    def killed_before(self, t):
        """A note when frame i came while a vostemd killed with SIGKILL was down: a frame it had
        sent but not yet recorded leaves the remembered state behind the board, and a program
        switching single outputs then builds on the state before that frame."""
        for (_, down), (ready, _) in zip(self.run.running, self.run.running[1:]):
            if down <= t <= ready:
                return ("    (vostemd was killed %.0f ms before this frame and was not back yet; "
                        "see vostemctl(1), REMEMBERED STATE, on SIGKILL between sending and "
                        "recording)" % (t - down))
        return None

    def fail(self, what, *at, frames=None, labels=None):
        frames = self.frames if frames is None else frames
        labels = labels or [""] * len(at)
        self.broken.append("\n".join([what] + [("  " + label + "\n" if label else "") +
                                                self.around(i, frames)
                                                for i, label in zip(at, labels)]))

    def all(self):
        warnings = [f for f in self.frames if f[0] is None]
        for w in warnings:
            self.fail("the board warned: " + w[2])
        self.frames = [f for f in self.frames if f[0] is not None]
        if not self.frames:
            self.fail("no frame reached the board")
            return
        self.frame_checks()
        self.oven_exercised()
        self.refusals()

    def frame_checks(self):
        self.addresses()
        self.oven = [f for f in self.frames if f[1] == OVEN]
        self.frames = [f for f in self.frames if f[1] == ADDRESS]
        self.start_and_keep()
        self.interlock()
        self.heater()

    def addresses(self):
        for i, (_, address, _) in enumerate(self.frames):
            if address not in (ADDRESS, OVEN):
                self.fail("a frame for board %d, neither the shutter's %d nor the oven's %d"
                          % (address, ADDRESS, OVEN), i)
                return

    def start_and_keep(self):
        t, _, outputs = self.frames[0]
        if outputs != "0001" or t < self.run.spawned[0]:
            self.fail("the first frame is not vostemd's start frame 0001 (all off but the "
                      "fridge)", 0)
        for i, (_, _, outputs) in enumerate(self.frames):
            if outputs[3] != "1":
                self.fail("the kept fridge went off", i)
                return
        # Every start sends the shutter its start frame and the oven what was remembered of it
        # (once the oven is known: it is first switched while the first vostemd is down), ahead
        # of every command the faces took meanwhile; a second after vostemd said it was ready
        # is ample for that.
        for n, (ready, _) in enumerate(self.run.running):
            spawned = max(t for t in self.run.spawned if t <= ready)
            window = [f for f in self.frames if spawned <= f[0] <= ready + 1000]
            if not any(f[2] == "0001" for f in window):
                self.fail("no start frame 0001 for the shutter within a second of vostemd's "
                          "start number %d" % (n + 1))
            known = any(f[0] < spawned for f in self.oven)
            if known and not any(spawned <= f[0] <= ready + 1000 for f in self.oven):
                self.fail("no frame restored the oven within a second of vostemd's start "
                          "number %d" % (n + 1))

    def interlock(self):
        went_off = {0: None, 1: None}  # when up, down last went off; None before it was seen
        shown = 0
        for i, (t, _, outputs) in enumerate(self.frames):
            before = self.frames[i - 1][2] if i else None
            if outputs[0] == "1" and outputs[1] == "1" and shown < 5:
                self.fail("up and down on at once", i)
                shown += 1
            for n in (0, 1):
                if before is not None and before[n] == "1" and outputs[n] == "0":
                    went_off[n] = (t, i)
            for n in (0, 1):
                other = 1 - n
                goes_on = outputs[n] == "1" and (before is None or before[n] == "0")
                if not goes_on or went_off[other] is None:
                    continue
                gap = t - went_off[other][0]
                if gap < DEAD_TIME_MS - LOG_CLOCK_MS and shown < 5:
                    self.fail("%s went on %.1f ms after %s went off, within the dead time of "
                              "%d ms" % (NAMES[n], gap, NAMES[other], DEAD_TIME_MS),
                              *sorted({went_off[other][1], i}))
                    shown += 1

    def running_at(self, t):
        for ready, down in self.run.running:
            if ready <= t and (down is None or t <= down):
                return (ready, down)
        return None

    def next_ready(self, t):
        later = [ready for ready, _ in self.run.running if ready >= t]
        return min(later) if later else None

    def heater(self):
        self.auto_offs, self.across_restart = self.auto_off(self.frames, 2, "the heater")
        oven = self.auto_off(self.oven, 1, "the oven's element")
        self.oven_auto_offs, self.oven_across_restart = oven

    def oven_exercised(self):
        if self.oven_across_restart < len(self.run.running) - 1:
            self.fail("the oven's element was switched on while vostemd was down %d times, but "
                      "only %d of them show in the frame log"
                      % (len(self.run.running) - 1, self.oven_across_restart))

    def auto_off(self, frames, n, name):
        """Checks every run of output n (0 for the first) on the board whose frames are given;
        how many ran to their auto-off, and how many of those across a start of vostemd."""
        runs = []  # (index on, index off or None)
        on = None
        for i, (_, _, outputs) in enumerate(frames):
            if outputs[n] == "1" and on is None:
                on = i
            elif outputs[n] == "0" and on is not None:
                runs.append((on, i))
                on = None
        if on is not None:
            runs.append((on, None))
        end = self.run.running[-1][1]
        auto_offs = across_restart = 0
        shown = 0
        for on, off in runs:
            t_on = frames[on][0]
            t_off = frames[off][0] if off is not None else None
            deadline = t_on + AUTO_OFF_MS
            if deadline > end:
                continue  # vostemd was stopped before its deadline
            lasted = None if t_off is None else t_off - t_on
            if lasted is not None and lasted < AUTO_OFF_MS - LOG_CLOCK_MS:
                continue  # switched off by a command
            # Where vostemd ran from the deadline to the end of its bound, the bound follows
            # from the deadline; where it did not, from its next start.
            life = self.running_at(deadline)
            if life and (life[1] is None or life[1] >= deadline + AUTO_OFF_BOUND_MS):
                bound = deadline + AUTO_OFF_BOUND_MS
                why = "its deadline"
            else:
                ready = self.next_ready(deadline if not life else life[1])
                if ready is None:
                    continue
                bound = ready + AUTO_OFF_BOUND_MS
                why = "vostemd's start after its deadline"
                across_restart += 1
            auto_offs += 1
            if (t_off is None or t_off > bound + LOG_CLOCK_MS) and shown < 5:
                shown += 1
                if t_off is None:
                    text = "%s went on and was never switched off (auto_off %d ms)" % (
                        name, AUTO_OFF_MS)
                else:
                    text = ("%s was on for %.1f ms, %.1f ms past %d ms after %s "
                            "(auto_off %d ms)" % (name, lasted, t_off - bound + AUTO_OFF_BOUND_MS,
                                                  AUTO_OFF_BOUND_MS, why, AUTO_OFF_MS))
                self.fail(text, *([on] if off is None else [on, off]), frames=frames,
                          labels=["where it went on:", "where it went off:"])
        return auto_offs, across_restart

    def refusals(self):
        """Each refusal a face reported for a command that breaks a rule whatever the board's
        state names that rule: every one from vostemctl; from HTTP a rule, since a change that
        rode in one frame with others gets that frame's answer; from MQTT, whose errors name no
        command, each error is one this load may give, and both rules are named."""
        seen = {"vostemctl": 0, "http": 0}
        self.superseded = 0
        for face, command, outcome in self.run.records:
            rule = breaks_rule(command)
            if face == "mqtt":
                if outcome["status"] != 0:
                    self.fail("mosquitto_pub failed for %r: %s" % (command, outcome["text"]))
                continue
            if face == "vostemctl":
                status, text = outcome["status"], outcome["text"]
                if status not in (0, 2):
                    self.fail("vostemctl %s exited %s: %s" % (
                        " ".join(self.run.ctl_args(command)), status, text.strip()))
                    continue
                refused = status == 2
            else:
                status, text = outcome["status"], outcome["text"]
                if status is None:
                    continue  # vostemd was down
                if status not in (200, 409, 503):
                    self.fail("HTTP %s for %r: %s" % (status, command, text))
                    continue
                if status == 503:
                    continue  # a pulse while the board had its changes waiting: not carried out
                refused = status == 409
            if rule is None:
                continue
            seen[face] += 1
            if face == "http" and status == 200 and not carried_out(command, text):
                # Replaced by a later whole-board change before the line was free: answered
                # with the frame that carried the later one, as the API says.
                self.superseded += 1
                continue
            if not refused:
                self.fail("%s carried out %r, which breaks the %s rule: %s"
                          % (face, command, rule, text.strip()))
            elif not (names_rule(text, rule) if face == "vostemctl" else
                      names_rule(text) or GIVEN_UP in text):
                self.fail("%s refused %r without naming the %s rule: %s"
                          % (face, command, rule, text.strip()))
        for face, count in seen.items():
            if count == 0:
                self.fail("%s sent no command that breaks a rule: the run proves nothing of "
                          "its refusals" % face)
        errors = self.run.errors
        for e in errors:
            if not (names_rule(e) or any(re.search(p, e) for p in EXPECTED_ERRORS)):
                self.fail("an MQTT error this load should not give: " + e)
        for rule in ("interlock", "keep"):
            if not any(names_rule(e, rule) for e in errors):
                self.fail("no message on the MQTT error topic names the %s rule; it said:\n    %s"
                          % (rule, "\n    ".join(errors[-5:]) or "nothing"))


class Recorded:
    """What a run leaves for the checks, made up: vostemd's life and nothing from the faces."""

    def __init__(self, running, spawned=None):
        self.running = running
        self.spawned = spawned or [ready - 100 for ready, _ in running]
        self.records = []
        self.errors = []


def check_the_checks():
    """The checks against made-up frame logs, each broken one way or holding at a bound: a
    check that never fires would let every run pass."""
    start = (1000.0, ADDRESS, "0001")
    rows = [
        # (what, frames after the start frame, vostemd's (ready, down), what must be said)
        ("a clean log", [(1100, "1001"), (1500, "0001"), (1800, "0101"), (1900, "0111"),
                         (2850, "0101")], [[900, 9000]], None),
        ("both on", [(1100, "1001"), (1200, "1101")], [[900, 9000]], "up and down on at once"),
        ("no start frame at a restart", [(1100, "1001"), (4100, "1001")],
         [[900, 1500], [4000, 9000]], "no start frame 0001 for the shutter within a second of "
         "vostemd's start number 2"),
        ("the oven not restored", [(1600, "0100", OVEN), (4100, "0001")],
         [[900, 1500], [4000, 9000]], "no frame restored the oven"),
        ("the dead time cut short", [(1100, "1001"), (1200, "0001"), (1200 + 280, "0101")],
         [[900, 9000]], "down went on 280.0 ms after up went off"),
        ("break before make skipped", [(1100, "1001"), (1200, "0101")], [[900, 9000]],
         "within the dead time"),
        ("the fridge off", [(1100, "1001"), (1200, "1000")], [[900, 9000]],
         "the kept fridge went off"),
        ("another board's frame", [(1100, "1001", 8)], [[900, 9000]], "a frame for board 8"),
        ("a heater run too long",
         [(1100, "0011"), (1100 + AUTO_OFF_MS + AUTO_OFF_BOUND_MS + 50, "0001")], [[900, 9000]],
         "the heater was on for %.1f ms" % (AUTO_OFF_MS + AUTO_OFF_BOUND_MS + 50)),
        ("a heater never off", [(1100, "0011"), (1200, "0011")], [[900, 9000]],
         "never switched off"),
        ("a heater off late after vostemd's start",
         [(1100, "0011"), (4000 + AUTO_OFF_BOUND_MS + 100, "0001")], [[900, 1500], [4000, 9000]],
         "after vostemd's start after its deadline"),
        ("a heater off in time after vostemd's start",
         [(1100, "0011"), (4000 + AUTO_OFF_BOUND_MS - 10, "0001")], [[900, 1500], [4000, 9000]],
         None),
        ("both on while vostemd was down", [(1100, "1001"), (1600, "1101")],
         [[900, 1500], [4000, 9000]], "vostemd was killed 100 ms before this frame"),
        ("the oven's element on across a start, off in time",
         [(1100, "0100", OVEN), (1200, "1001"), (4010, "0001"), (4050, "0000", OVEN)],
         [[900, 1500], [4000, 9000]], None),
        ("the oven's element on across a start, never off",
         [(1100, "0100", OVEN), (1200, "1001"), (4010, "0001"), (4050, "0100", OVEN)],
         [[900, 1500], [4000, 9000]], "the oven's element went on and was never switched off"),
        ("an oven frame between the shutter's frames",
         [(1100, "1001"), (1200, "0001"), (1300, "0000", OVEN), (1450, "0101")],
         [[900, 9000]], "down went on 250.0 ms after up went off"),
        ("a heater off at its bound, vostemd killed within it",
         [(1100, "0011"), (2150, "0001")], [[900, 2150], [2200, 9000]], None),
    ]
    wrong = []
    for what, frames, running, said in rows:
        log = [start] + [(float(f[0]), f[2] if len(f) > 2 else ADDRESS, f[1]) for f in frames]
        checks = Checks(Recorded(running), log)
        checks.frame_checks()
        text = "\n".join(checks.broken)
        if (said is None and checks.broken) or (said is not None and said not in text):
            wrong.append("%s: expected %s, the checks said:\n%s"
                         % (what, repr(said) if said else "nothing", text or "nothing"))
    return wrong


def main():
    wrong = check_the_checks()
    if wrong:
        print("the frame log's checks are wrong:\n" + "\n".join(wrong))
        return 1
    seed = int(os.environ.get("VOSTEM_TEST_SEED", str(random.SystemRandom().randrange(1 << 30))))
    print("seed %d (run again with VOSTEM_TEST_SEED=%d)" % (seed, seed), flush=True)
    run = Run(seed)
    try:
        run.start_broker()
        run.start_board()
        run.start_vostemd()
        began = time.monotonic()
        run.load()
        # The last heater run reaches its auto-off before vostemd stops.
        time.sleep((AUTO_OFF_MS + 2 * AUTO_OFF_BOUND_MS) / 1000.0)
        run.stop_vostemd(signal.SIGTERM)
        load_seconds = time.monotonic() - began
        time.sleep(0.2)
        run.frames_file.flush()
        frames = read_frames(run.frames_path)
        by = who_sent([f for f in frames if f[0] is not None],
                      read_switch_log(os.path.join(run.path, "state", "switch.log")))
        run.errors_file.flush()
        time.sleep(0.2)
        with open(run.errors_file.name) as f:
            run.errors = [line.strip() for line in f if line.strip()]
        checks = Checks(run, frames, by)
        checks.all()
        faces = {}
        for face, _, _ in run.records:
            faces[face] = faces.get(face, 0) + 1
        print("%d frames in %.1f s; commands: %s; %d MQTT errors; vostemd started %d times; "
              "%d heater runs to their auto-off, %d of them across a restart; the oven's %d, %d; "
              "%d HTTP changes that break a rule replaced by later ones"
              % (len(frames), load_seconds, ", ".join("%s %d" % kv for kv in sorted(faces.items())),
                 len(run.errors), len(run.spawned), checks.auto_offs, checks.across_restart,
                 checks.oven_auto_offs, checks.oven_across_restart, checks.superseded))
        if checks.broken:
            print("\n%d broken (seed %d):" % (len(checks.broken), seed))
            for what in checks.broken:
                print("- " + what)
            print("\nvostemd's log, its end:\n" + run.log_text())
            return 1
        print("every rule held")
        return 0
    finally:
        run.close()


if __name__ == "__main__":
    sys.exit(main())
