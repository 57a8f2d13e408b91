"""Two kernel processes as peers of each other: A (this process) seeds, B (a child process) has the
torrent with no data and dials A. Both name the other as their own client, and the private
exchange carries B's outgoing connections to A, which dials them.

The child runs this file with --child: it drives one KernelHost from JSON commands, one a line
on stdin, and answers each with one JSON line on stdout."""
import json
import os
import queue
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fixtures  # noqa: E402
import velkor  # noqa: E402
from kernel_host import KernelHost  # noqa: E402
from peers import WAIT_LIMIT_S, end_process, wait_until  # noqa: E402
from test_peer_wire import idle_leecher  # noqa: E402

PIECE = 16384
OWN_CLIENT = b"*Quillon 0.6.5"


# ---- the child process ----

def _record_dict(r):
    return {"ip": r.ip_text, "port": r.port, "peer_id": bytes(r.peer_id).hex(),
            "outgoing": r.outgoing, "client": r.client.decode(errors="replace"),
            "have_bytes": r.have_bytes}


def child_main():
    host = KernelHost()
    tasks = {}

    def reply(value):
        sys.stdout.write(json.dumps(value) + "\n")
        sys.stdout.flush()

    reply({"port": host.listen_port})
    try:
        for line in sys.stdin:
            cmd = json.loads(line)
            op = cmd["op"]
            try:
                if op == "add_task":
                    task = host.add_task(cmd["torrent"], cmd["dest"])
                    host.wait_state(task, velkor.STATE_RUNNING)
                    # Paused: B keeps its peers but fetches nothing, so it never completes
                    # and parts from A while the test watches.
                    host.pause(task)
                    tasks[cmd["name"]] = task
                    reply({"ok": True})
                elif op == "add_source":
                    host.add_source(tasks[cmd["name"]], "127.0.0.1", cmd["port"])
                    reply({"ok": True})
                elif op == "records":
                    reply({"records": [_record_dict(r)
                                       for r in host.peer_records(tasks[cmd["name"]])]})
                elif op == "log":
                    reply({"log": host.log_text(tasks[cmd["name"]])})
                elif op == "quit":
                    reply({"ok": True})
                    break
                else:
                    reply({"error": "unknown op " + op})
            except Exception as e:  # the parent reports it; the child keeps serving
                reply({"error": "%s: %s" % (type(e).__name__, e)})
    finally:
        host.close()


# ---- the parent's view of the child ----

class KernelProcess:
    """A second kernel in a child process, driven over its stdin and stdout."""

    def __init__(self, work_dir):
        env = dict(os.environ)
        env["PYTHONUNBUFFERED"] = "1"
        self.stderr_path = os.path.join(work_dir, "child.stderr")
        self.stderr = open(self.stderr_path, "w")
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.stderr, text=True, env=env, cwd=work_dir)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.listen_port = self._answer()["port"]

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def _answer(self, timeout=WAIT_LIMIT_S):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError("child kernel did not answer in time; stderr:\n" + self.errors())
        if line is None:
            raise RuntimeError("child kernel exited; stderr:\n" + self.errors())
        answer = json.loads(line)
        if "error" in answer:
            raise RuntimeError("child kernel: " + answer["error"])
        return answer

    def call(self, op, **args):
        args["op"] = op
        self.process.stdin.write(json.dumps(args) + "\n")
        self.process.stdin.flush()
        return self._answer()

    def records(self, name):
        return self.call("records", name=name)["records"]

    def wait_record(self, name, predicate):
        def find():
            return next((r for r in self.records(name) if predicate(r)), None)
        try:
            return wait_until(find, what="child peer record", interval=0.2)
        except TimeoutError as e:
            raise TimeoutError("%s; child log:\n%s" % (e, self.call("log", name=name)["log"]))

    def errors(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def close(self):
        if self.process.poll() is None:
            try:
                self.call("quit")
            except (OSError, RuntimeError, TimeoutError):
                pass
            end_process(self.process, 20)
        self.process.stdin.close()
        self.process.stdout.close()
        self.stderr.close()


class TwoKernels(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = KernelHost()
        root = cls.host.root
        cls.source = os.path.join(root, "seed", "payload")
        fixtures.make_tree(cls.source)
        cls.torrent = fixtures.libtorrent_torrent(cls.source, os.path.join(root, "t.torrent"),
                                                  PIECE)
        cls.view = fixtures.libtorrent_view(cls.torrent)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def test_pair_identifies_and_exchanges_peer_lists(self):
        """B dials a libtorrent peer C, then A. Both kernels name each other "*Quillon 0.6.5";
        after the exchange check A asks B for peers, B answers with its outgoing connections,
        and A dials C."""
        host = self.host
        task_a = host.add_task(self.torrent, self.source)
        self.addCleanup(host.remove_task, task_a)
        host.wait_state(task_a, velkor.STATE_RUNNING)

        b = KernelProcess(host.root)
        self.addCleanup(b.close)
        with idle_leecher(self.torrent, os.path.join(host.root, "c")) as c:
            b.call("add_task", name="b", torrent=self.torrent,
                   dest=os.path.join(host.root, "b", "payload"))
            # B's connection to C is up before A's first exchange check can ask B.
            b.call("add_source", name="b", port=c.listen_port)
            to_c = b.wait_record("b", lambda r: r["port"] == c.listen_port)
            self.assertTrue(to_c["client"].startswith("LibTorrent "), to_c)

            b.call("add_source", name="b", port=host.listen_port)
            to_a = b.wait_record("b", lambda r: r["port"] == host.listen_port)
            self.assertEqual(to_a["client"], OWN_CLIENT.decode())
            self.assertEqual(to_a["outgoing"], 1)
            self.assertTrue(bytes.fromhex(to_a["peer_id"]).startswith(b"*QLN065-"))

            from_b = host.wait_peer_record(task_a, lambda r: r.client == OWN_CLIENT)
            self.assertEqual(from_b.outgoing, 0)
            self.assertEqual(from_b.ip_text, "127.0.0.1")
            # Each process has its own id, both with the own prefix.
            self.assertTrue(bytes(from_b.peer_id).startswith(b"*QLN065-"))
            self.assertNotEqual(bytes(from_b.peer_id).hex(), to_a["peer_id"])

            # A learns C only through B's peer list.
            line = "Try connecting: 127.0.0.1:%d" % c.listen_port
            try:
                wait_until(lambda: line in host.log_text(task_a), what="A dials C")
            except TimeoutError as e:
                raise AssertionError("%s\nA's log:\n%s\nB's log:\n%s" % (
                    e, host.log_text(task_a), b.call("log", name="b")["log"]))
            to_c_from_a = host.wait_peer_record(task_a, lambda r: r.port == c.listen_port)
            self.assertEqual(to_c_from_a.outgoing, 1)
            self.assertTrue(to_c_from_a.client.startswith(b"LibTorrent "), to_c_from_a.client)


if __name__ == "__main__":
    if "--child" in sys.argv:
        child_main()
    else:
        unittest.main()
