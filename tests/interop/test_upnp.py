"""The listening port mapped on a UPnP gateway (the fake one of upnp_gateway.py, on 127.0.0.1):
a host process and pellago take the external port the gateway grants as their listening port,
every mapping is deleted when the process ends (also without VLK_Context_Release or after
Ctrl-C), nothing reaches a gateway when mapping is off or the host is not behind one, and a
gateway that answers a byte at a time holds neither the start nor the end of pellago."""
import os
import select
import signal
import subprocess
import sys
import tempfile
import unittest

import fixtures
import kernel_host
import peers
import upnp_gateway
from test_download import Pellago
from upnp_gateway import DESCRIPTION, IP_SERVICE, PPP_SERVICE, UpnpGateway

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = "urn:schemas-upnp-org:service:%s:1"
RANDOM_PORTS = range(2049, 65534)
ADDED = "Added UPnP NAT Support: (TCP Port) NAT ROUTER/FIREWALL:%d -> %d"
NOT_ADDED = "Error adding UPnP NAT Support: (TCP Port) NAT ROUTER/FIREWALL:%d -> %d (%s)"

# A host program that initialises and runs the context, prints its listening port and, once
# its standard input ends, exits normally without releasing the context: what the library does
# when it unloads is all that cleans up.
HOST_PROGRAM = """
import sys
sys.path.insert(0, %r)
import velkor
lib = velkor.load_kernel()
if lib.VLK_Context_Init(sys.argv[1].encode()) != 1 or lib.VLK_Context_Run() != 1:
    sys.exit(3)
print(lib.VLK_Context_GetListenPort(), flush=True)
sys.stdin.read()
""" % HERE


class HostProcess:
    """The host program above in a child process, pointed at a gateway by env."""

    def __init__(self, config_path, env):
        self.process = subprocess.Popen([sys.executable, "-c", HOST_PROGRAM, config_path],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True,
                                        env=dict(os.environ, **env))

    def listen_port(self):
        """The port the host printed once the context ran."""
        ready, _, _ = select.select([self.process.stdout], [], [], peers.WAIT_LIMIT_S)
        line = self.process.stdout.readline() if ready else ""
        if not line:
            self.kill()
            raise AssertionError("host printed no port; stderr:\n" + self.process.stderr.read())
        return int(line)

    def exit(self):
        """Lets the host end (it does not release the context); its exit status."""
        try:
            _, errors = self.process.communicate("", peers.WAIT_LIMIT_S)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("host did not exit")
        if self.process.returncode != 0:
            raise AssertionError("host exit %d; stderr:\n%s" % (self.process.returncode, errors))
        return self.process.returncode

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()


class UpnpCase(unittest.TestCase):
    def setUp(self):
        self.tmp = fixtures.temp_dir()
        self.addCleanup(self.tmp.cleanup)
        self.log_dir = os.path.join(self.tmp.name, "logs")
        os.makedirs(self.log_dir)

    def gateway(self, **options):
        gateway = UpnpGateway(**options)
        self.addCleanup(gateway.close)
        return gateway

    def context_log(self):
        return kernel_host._read(os.path.join(self.log_dir, "Context.log"))

    def assert_added_as_asked(self, call, internal_port, service):
        """An AddPortMapping of the listening port as the kernel makes it."""
        self.assertEqual(call.service, SERVICE % service)
        self.assertEqual(call.path, upnp_gateway.CONTROL_PATHS[service])
        arguments = call.arguments
        self.assertEqual(arguments["NewInternalPort"], str(internal_port))
        self.assertEqual(arguments["NewProtocol"], "TCP")
        self.assertEqual(arguments["NewInternalClient"], "127.0.0.1")
        self.assertEqual(arguments["NewEnabled"], "1")
        self.assertEqual(arguments["NewLeaseDuration"], "0")
        self.assertEqual(arguments["NewPortMappingDescription"],
                         "Quillon (TCP Port) [TCP: %d]" % call.external_port)


class HostMapping(UpnpCase):
    def start_host(self, gateway, overrides=None, local_addresses=upnp_gateway.LAN_ADDRESS,
                   refuse_port=False):
        """A host with UPnP on, listening on 127.0.0.1 at the port of its config (which the
        gateway refuses to map when refuse_port is set), logging into a folder of its own;
        returns the host and its configured port."""
        folder = tempfile.mkdtemp(dir=self.tmp.name)
        self.log_dir = os.path.join(folder, "logs")
        os.makedirs(self.log_dir)
        config = os.path.join(folder, "kernel.ini")
        # The kernel listens on a configured port only from 1025 to 32767.
        port = peers.free_port(1025, 32767)
        settings = kernel_host.write_config(config, dict(
            {"upnp_support": 1, "port": port, "minport": port, "maxport": port},
            **(overrides or {})))
        if refuse_port:
            gateway.refused_ports.add(settings["port"])
        env = dict(gateway.env(local_addresses), VELKOR_LOG_DIR=self.log_dir)
        host = HostProcess(config, env)
        self.addCleanup(host.kill)
        return host, settings["port"]

    def test_the_granted_port_is_the_listening_port_and_goes_with_the_process(self):
        """(services the gateway has, it refuses the listening port, random_upnp_port, what
        the host gets): the port asked for, a random one when that is refused, or none."""
        rows = [
            ((IP_SERVICE,), False, 0, "asked"),
            ((PPP_SERVICE, IP_SERVICE), False, 0, "asked"),
            ((IP_SERVICE,), True, 1, "random"),
            ((IP_SERVICE,), True, 0, "refused"),
        ]
        for services, refuse, random_port, expected in rows:
            with self.subTest(services=services, refuse=refuse, random_port=random_port):
                gateway = self.gateway(services=services)
                host, port = self.start_host(gateway, {"random_upnp_port": random_port},
                                             refuse_port=refuse)
                listen_port = host.listen_port()
                self.assertTrue(peers.is_listening(port))
                # The search asks for both services, the PPP one first; the first answer names
                # the service whose control URL is used.
                self.assertEqual(gateway.search_targets()[:2],
                                 [SERVICE % PPP_SERVICE, SERVICE % IP_SERVICE])
                self.assertEqual(gateway.http_requests()[0], ("GET", upnp_gateway.DESCRIPTION_PATH))
                adds = gateway.calls("AddPortMapping")
                for call in adds:
                    self.assert_added_as_asked(call, port, services[0])
                self.assertEqual(adds[0].external_port, port)

                if expected == "refused":
                    self.assertEqual(listen_port, port)
                    self.assertEqual([c.status for c in adds], [500])
                    self.assertEqual(gateway.live_mappings(), {})
                    host.exit()
                    gateway.sync()
                    self.assertEqual(gateway.calls("DeletePortMapping"), [])
                    self.assertIn(NOT_ADDED % (port, port, "External NAT port in use"),
                                  self.context_log())
                    continue

                granted = adds[-1].external_port
                self.assertEqual(adds[-1].status, 200)
                self.assertEqual(listen_port, granted)
                self.assertEqual(gateway.live_mappings().keys(), {(granted, "TCP")})
                if expected == "random":
                    self.assertEqual(adds[0].status, 500)
                    self.assertNotEqual(granted, port)
                    self.assertIn(granted, RANDOM_PORTS)
                else:
                    self.assertEqual(len(adds), 1)
                    self.assertEqual(granted, port)

                host.exit()
                deletes = gateway.wait_calls("DeletePortMapping")
                self.assertEqual([(c.external_port, c.arguments["NewProtocol"], c.status)
                                  for c in deletes], [(granted, "TCP", 200)])
                self.assertEqual(deletes[0].service, SERVICE % services[0])
                self.assertEqual(gateway.live_mappings(), {})
                self.assertIn(ADDED % (granted, port), self.context_log())

    def test_the_first_search_answer_decides(self):
        """An answer that names no device (an error status, or no LOCATION) ends the search:
        no description is fetched and the port stays unmapped."""
        replies = [
            "HTTP/1.1 404 Not Found\r\nST: %s\r\nLOCATION: %s\r\n\r\n",
            "HTTP/1.1 200 OK\r\nST: %s\r\nSERVER: FakeGateway/1.0 %s\r\n\r\n",
        ]
        for reply in replies:
            with self.subTest(reply=reply):
                gateway = self.gateway(search_reply=lambda st, location: reply % (st, location))
                host, port = self.start_host(gateway)
                self.assertEqual(host.listen_port(), port)
                host.exit()
                gateway.sync()
                self.assertEqual(gateway.http_requests(), [])
                self.assertIn(NOT_ADDED % (port, port, "Can not found a UPnP Router"),
                              self.context_log())

    def test_a_host_with_a_public_address_asks_no_gateway(self):
        gateway = self.gateway()
        host, port = self.start_host(gateway, local_addresses="192.168.77.2,8.8.8.8")
        self.assertEqual(host.listen_port(), port)
        host.exit()
        gateway.sync()
        self.assertTrue(gateway.received_nothing(), (gateway.datagrams, gateway.requests))
        self.assertIn(NOT_ADDED % (port, port, "You aren't behind a Hardware Firewall or Router"),
                      self.context_log())


class PellagoMapping(UpnpCase):
    @classmethod
    def setUpClass(cls):
        cls.data = fixtures.temp_dir()
        cls.seed_dir = os.path.join(cls.data.name, "seed")
        fixtures.write_random(os.path.join(cls.seed_dir, "song.bin"), 40000, 7)
        cls.torrent = fixtures.libtorrent_torrent(os.path.join(cls.seed_dir, "song.bin"),
                                                  os.path.join(cls.data.name, "song.torrent"),
                                                  16384)

    @classmethod
    def tearDownClass(cls):
        cls.data.cleanup()

    def pellago(self, gateway, *args):
        run = Pellago(*args, "--bind", "127.0.0.1", "--port", "0", "--no-trackers",
                      log_dir=self.log_dir, env=gateway.env())
        self.addCleanup(run.close)
        return run

    def test_the_port_shown_is_mapped_until_ctrl_c(self):
        commands = [
            (["seed", self.torrent, self.seed_dir], r"^seeding song\.bin on port (\d+)$"),
            (["download", self.torrent, os.path.join(self.tmp.name, "leech")],
             r"listening on port (\d+)$"),
        ]
        for args, shown in commands:
            with self.subTest(command=args[0]):
                gateway = self.gateway()
                run = self.pellago(gateway, *args, "--upnp")
                port = int(run.wait_line(shown).group(1))
                self.assertTrue(peers.is_listening(port))
                adds = gateway.calls("AddPortMapping")
                self.assertEqual([(c.external_port, c.status) for c in adds], [(port, 200)])
                self.assert_added_as_asked(adds[0], port, IP_SERVICE)
                self.assertEqual(gateway.live_mappings().keys(), {(port, "TCP")})

                run.interrupt()
                self.assertEqual(run.wait_exit(), 130, run.output())
                self.assertEqual([(c.external_port, c.status)
                                  for c in gateway.calls("DeletePortMapping")], [(port, 200)])
                self.assertEqual(gateway.live_mappings(), {})

    def test_a_trickling_description_neither_holds_the_start_nor_ctrl_c(self):
        """(signal, when it is sent): pellago starts without the mapping and stops on the
        signal, also one sent while it still waits for the description."""
        rows = [
            (signal.SIGINT, "ready"),
            (signal.SIGINT, "pending"),
            (signal.SIGTERM, "pending"),
        ]
        for sig, when in rows:
            with self.subTest(signal=sig.name, when=when):
                gateway = self.gateway(trickle={DESCRIPTION})
                run = self.pellago(gateway, "seed", self.torrent, self.seed_dir, "--upnp")
                asked = ("GET", upnp_gateway.DESCRIPTION_PATH)
                gateway.wait_for(lambda: asked in gateway.requests, "description request")
                if when == "ready":
                    port = int(run.wait_line(r"^seeding song\.bin on port (\d+)$").group(1))
                    self.assertTrue(peers.is_listening(port))
                    self.assertIn(NOT_ADDED % (port, port, "Can not found a UPnP Router"),
                                  self.context_log())
                run.interrupt(sig)
                self.assertEqual(run.wait_exit(), 130, run.output())
                self.assertEqual(gateway.calls("AddPortMapping"), [])

    def test_a_trickling_delete_does_not_hold_the_exit(self):
        gateway = self.gateway(trickle={"DeletePortMapping"})
        run = self.pellago(gateway, "seed", self.torrent, self.seed_dir, "--upnp")
        port = int(run.wait_line(r"^seeding song\.bin on port (\d+)$").group(1))
        self.assertEqual([(c.external_port, c.status) for c in gateway.calls("AddPortMapping")],
                         [(port, 200)])
        run.interrupt()
        self.assertEqual(run.wait_exit(), 130, run.output())
        self.assertEqual([c.external_port for c in gateway.calls("DeletePortMapping")], [port])

    def test_without_upnp_no_gateway_hears_from_pellago(self):
        gateway = self.gateway()
        run = self.pellago(gateway, "seed", self.torrent, self.seed_dir)
        run.wait_line(r"^seeding song\.bin on port \d+$")
        run.interrupt()
        self.assertEqual(run.wait_exit(), 130, run.output())
        gateway.sync()
        self.assertTrue(gateway.received_nothing(), (gateway.datagrams, gateway.requests))


if __name__ == "__main__":
    unittest.main()
