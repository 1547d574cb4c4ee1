"""pdudaemon's driver for relay boards that vostemd serves over HTTP.

pdudaemon finds it under its entry point "pdudaemon.driver" by the name "vostem". One entry of
pdudaemon.conf is one board; pdudaemon's port numbers are the board's outputs, 1 to 4:

    "dut-rack": {
        "driver": "vostem",
        "url": "http://relays.lab:8080",
        "board": "dut-rack",
        "user": "lava",
        "password_file": "vostem-password"
    }

"user" and "password_file" only where vostemd has logins; the file holds the password on its
first line and must not be readable by every user. A name without a folder is a systemd
credential: Debian runs pdudaemon as a user made for each start (DynamicUser), which no file's
group can name, so its unit passes the file in (LoadCredential=vostem-password:/etc/...), and
the driver reads it from $CREDENTIALS_DIRECTORY. "ca_file" names the certificate authority of
an https:// URL that the system does not know; "timeout" is how long, in seconds, one switch may
take (30 by default).

Every switch is a PUT of 1 or 0 to the output's value, answered by vostemd once its frame has
reached the board. Whatever keeps it from being done (vostemd unreachable, a wrong password, a
board whose state is not known, a line that failed) raises, so that pdudaemon logs it and tries
again as its "retries" say; nothing is ever taken as done that was not. A reboot is pdudaemon's:
off, its own delay, on; this driver adds no wait of its own.
"""

import base64
import ipaddress
import json
import logging
import os
import ssl
import stat
import urllib.error
import urllib.parse
import urllib.request

from pdudaemon.drivers.driver import FailedRequestException, PDUDriver

log = logging.getLogger("pdud.drivers.vostem")

OUTPUTS = (1, 2, 3, 4)


def _loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class VostemDriver(PDUDriver):
    def __init__(self, hostname, settings):
        self.hostname = hostname
        self.settings = settings
        # A configuration that cannot work is said at start, naming the entry and the key.
        where = "pdudaemon.conf, PDU %r" % hostname
        url = settings.get("url")
        board = settings.get("board")
        if not isinstance(url, str) or not url:
            raise FailedRequestException(
                "%s: give \"url\", the address vostemd's HTTP face listens on, such as "
                "\"http://relays.lab:8080\"" % where)
        parsed = urllib.parse.urlsplit(url)
        if parsed.scheme not in ("http", "https") or not parsed.hostname:
            raise FailedRequestException(
                "%s: \"url\" %r is not an http:// or https:// address" % (where, url))
        if parsed.username or parsed.password:
            raise FailedRequestException(
                "%s: \"url\" carries a name or password; give \"user\" and \"password_file\" "
                "instead, so that the password stays out of pdudaemon.conf" % where)
        if not isinstance(board, str) or not board:
            raise FailedRequestException(
                "%s: give \"board\", the board's id in vostemd's registry (boards.toml)" % where)
        self.url = url.rstrip("/")
        self.board = board
        self.user = settings.get("user")
        self.password_file = settings.get("password_file")
        if (self.user is None) != (self.password_file is None):
            raise FailedRequestException(
                "%s: \"user\" and \"password_file\" go together" % where)
        self.timeout = float(settings.get("timeout", 30))
        self.context = None
        if parsed.scheme == "https":
            self.context = ssl.create_default_context(cafile=settings.get("ca_file"))
        elif self.user is not None and not _loopback(parsed.hostname):
            log.warning("%s: the password for %s crosses the network in clear; use an https:// "
                        "URL", where, url)
        super().__init__()

    @classmethod
    def accepts(cls, drivername):
        return drivername == "vostem"

    def _password_path(self):
        if os.path.isabs(self.password_file):
            return self.password_file
        folder = os.environ.get("CREDENTIALS_DIRECTORY")
        if not folder:
            raise FailedRequestException(
                "password file %r names a systemd credential, and pdudaemon was given none: "
                "add LoadCredential=%s:/etc/pdudaemon/%s to its unit (systemctl edit "
                "pdudaemon), or give the file's full path"
                % (self.password_file, self.password_file, self.password_file))
        return os.path.join(folder, self.password_file)

    def _password(self):
        path = self._password_path()
        try:
            with open(path, "rb") as f:
                mode = os.fstat(f.fileno()).st_mode
                if mode & (stat.S_IROTH | stat.S_IWOTH):
                    raise FailedRequestException(
                        "password file %s may be read by every user: chmod o-rw %s"
                        % (path, path))
                first = f.readline().decode("utf-8").rstrip("\r\n")
        except OSError as e:
            raise FailedRequestException(
                "cannot read the password file %s: %s" % (path, e.strerror)) from e
        if not first:
            raise FailedRequestException("password file %s is empty" % path)
        return first

    def port_interaction(self, command, port_number):
        if command not in ("on", "off"):
            raise FailedRequestException("the vostem driver switches on and off, not %r" % command)
        try:
            output = int(port_number)
        except (TypeError, ValueError):
            output = None
        if output not in OUTPUTS:
            raise FailedRequestException(
                "port %r is not an output of board %s: pdudaemon's ports are its outputs, 1 to 4"
                % (port_number, self.board))
        value = "1" if command == "on" else "0"
        address = "%s/api/boards/%s/outputs/%d/value" % (
            self.url, urllib.parse.quote(self.board, safe=""), output)
        request = urllib.request.Request(address, data=value.encode(), method="PUT")
        request.add_header("Content-Type", "text/plain")
        if self.user is not None:
            token = base64.b64encode(("%s:%s" % (self.user, self._password())).encode("utf-8"))
            request.add_header("Authorization", "Basic " + token.decode("ascii"))
        what = "switching output %d of board %s %s" % (output, self.board, command)
        try:
            with urllib.request.urlopen(request, timeout=self.timeout,
                                        context=self.context) as answer:
                body = answer.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as e:
            raise FailedRequestException(
                "vostemd at %s answered %d to %s: %s" % (self.url, e.code, what, _detail(e)))
        except (urllib.error.URLError, OSError) as e:
            reason = getattr(e, "reason", e)
            raise FailedRequestException(
                "cannot reach vostemd at %s for %s: %s" % (self.url, what, reason)) from e
        if body != value:
            raise FailedRequestException(
                "vostemd at %s answered %r to %s, not %r" % (self.url, body[:80], what, value))
        log.info("%s: output %d of board %s is %s", self.hostname, output, self.board, command)


def _detail(error):
    """What a problem+json answer says, else the start of the body."""
    try:
        text = error.read().decode("utf-8", "replace")
    except OSError:
        return error.reason
    try:
        return json.loads(text)["detail"]
    except (ValueError, KeyError, TypeError):
        return text.strip()[:200] or error.reason
