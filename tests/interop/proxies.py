"""Real proxies on 127.0.0.1 for tests: microsocks (SOCKS5, optionally with a user and password),
dante's danted (SOCKS4 and SOCKS4a) and tinyproxy (HTTP CONNECT). Each listens on a free port
of 127.0.0.1 and makes its outgoing connections from 127.0.0.2, so the far end tells a tunnelled
connection (from 127.0.0.2) from a direct one (from 127.0.0.1)."""
import getpass
import os
import shutil
import socket
import subprocess

from peers import ProcessFixture, free_port, wait_until

OUTGOING = "127.0.0.2"


def _accepting(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Proxy(ProcessFixture):
    """One proxy process; url() is what pellago --proxy takes."""

    scheme = None

    def __init__(self, work_dir, args, user=None, password=None):
        self.port = free_port()
        self.user, self.password = user, password
        self.dir = os.path.join(work_dir, "%s-%d" % (self.scheme, self.port))
        os.makedirs(self.dir, exist_ok=True)
        self.log_path = os.path.join(self.dir, "output.txt")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(self.command(args), cwd=self.dir,
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT)

        def up():
            if self.process.poll() is not None:
                raise RuntimeError("%s exited: %s" % (self.scheme, open(self.log_path).read()))
            return _accepting(self.port)
        wait_until(up, what="%s accepting" % self.scheme)

    def url(self, scheme=None, user=None, password=None):
        user = self.user if user is None else user
        password = self.password if password is None else password
        login = "%s:%s@" % (user, password) if user is not None else ""
        return "%s://%s127.0.0.1:%d" % (scheme or self.scheme, login, self.port)


class Microsocks(Proxy):
    scheme = "socks5"

    def __init__(self, work_dir, user=None, password=None):
        super().__init__(work_dir, None, user, password)

    def command(self, _):
        args = [shutil.which("microsocks") or "microsocks", "-i", "127.0.0.1",
                "-p", str(self.port), "-b", OUTGOING]
        if self.user is not None:
            args += ["-u", self.user, "-P", self.password]
        return args


class Dante(Proxy):
    """danted serving SOCKS4 and SOCKS4a without authentication."""
    scheme = "socks4"

    def __init__(self, work_dir):
        super().__init__(work_dir, None)

    def command(self, _):
        config = os.path.join(self.dir, "sockd.conf")
        me = getpass.getuser()
        with open(config, "w") as f:
            f.write("logoutput: stderr\n"
                    "internal: 127.0.0.1 port = %d\n"
                    "external: %s\n"
                    "socksmethod: none\nclientmethod: none\n"
                    "user.privileged: %s\nuser.unprivileged: %s\n"
                    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                    "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n"
                    % (self.port, OUTGOING, me, me))
        return [shutil.which("danted") or "/usr/sbin/danted", "-f", config,
                "-p", os.path.join(self.dir, "danted.pid")]


class Tinyproxy(Proxy):
    """tinyproxy answering HTTP CONNECT to any port."""
    scheme = "http"

    def __init__(self, work_dir):
        super().__init__(work_dir, None)

    def command(self, _):
        config = os.path.join(self.dir, "tinyproxy.conf")
        with open(config, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nBind %s\nTimeout 60\nMaxClients 100\n"
                    "Allow 127.0.0.1\nLogLevel Info\nPidFile \"%s\"\n"
                    % (self.port, OUTGOING, os.path.join(self.dir, "tinyproxy.pid")))
        return [shutil.which("tinyproxy") or "tinyproxy", "-d", "-c", config]
