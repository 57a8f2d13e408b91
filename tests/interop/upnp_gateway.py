"""A fake UPnP Internet gateway on 127.0.0.1 for tests of the kernel's port mapping: an SSDP
responder on a loopback UDP port and an HTTP server with the device description and the SOAP
control URL of its WAN connection service(s). It keeps what it received and a table of the live
port mappings, and lets a test wait for what it expects (a condition, with a hang guard).
It can play a slow gateway too: the answers chosen by trickle go out one byte every
TRICKLE_INTERVAL_S, each byte soon enough to keep a client waiting for the next.

The kernel is pointed at it with the environment of env(): VELKOR_SSDP_ADDRESS names the
responder instead of the multicast group, VELKOR_LOCAL_ADDRESSES stands in for this computer's
addresses. Nothing is sent to the multicast group or off the machine.

    python3 upnp_gateway.py --self-check    one add and delete against the fixture itself
"""
import http.server
import os
import re
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from peers import WAIT_LIMIT_S  # noqa: E402

SERVICE_TYPE = "urn:schemas-upnp-org:service:%s:1"
IP_SERVICE = "WANIPConnection"
PPP_SERVICE = "WANPPPConnection"
CONTROL_PATHS = {IP_SERVICE: "/ctl/IPConn", PPP_SERVICE: "/ctl/PPPConn"}
DESCRIPTION_PATH = "/rootDesc.xml"
# The local address a gateway's LAN side would see the tests' host at.
LAN_ADDRESS = "192.168.77.2"
# What trickle may name: the description and the SOAP actions.
DESCRIPTION = "description"
TRICKLE_INTERVAL_S = 2.0

# Requests the gateway makes to itself: points in the order of arrival (see sync()).
_SYNC_DATAGRAM = b"SYNC"
_SYNC_PATH = "/sync"

_ARGUMENT = re.compile(r"<(New\w+)(?:\s[^>]*)?>(.*?)</\1>", re.S)

_SOAP_ENVELOPE = ('<?xml version="1.0"?>\r\n'
                  '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                  's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">'
                  '<s:Body>%s</s:Body></s:Envelope>\r\n')
_SOAP_FAULT = ('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>'
               '<detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0">'
               '<errorCode>%d</errorCode><errorDescription>%s</errorDescription>'
               '</UPnPError></detail></s:Fault>')


def default_search_reply(search_target, location):
    """What a home router answers to an M-SEARCH for a service it has."""
    return ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\n"
            "USN: uuid:fake-gateway-1::%s\r\nEXT:\r\n"
            "SERVER: Linux/5.10 UPnP/1.1 FakeGateway/1.0\r\nLOCATION: %s\r\n\r\n"
            % (search_target, search_target, location))


def description_xml(services):
    """A root device description with one WANConnectionDevice holding the given services."""
    blocks = "".join(
        "<service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:%s1</serviceId>"
        "<controlURL>%s</controlURL><eventSubURL>/evt/%s</eventSubURL>"
        "<SCPDURL>/%s.xml</SCPDURL></service>"
        % (SERVICE_TYPE % name, name, CONTROL_PATHS[name], name, name) for name in services)
    return ('<?xml version="1.0"?>\r\n<root xmlns="urn:schemas-upnp-org:device-1-0">'
            "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
            "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
            "<friendlyName>Fake Gateway</friendlyName><modelName>FakeGateway</modelName>"
            "<deviceList><device>"
            "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
            "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
            "<serviceList>%s</serviceList></device></deviceList></device></deviceList>"
            "</device></root>\r\n" % blocks)


class SoapCall:
    """One SOAP request as received: the service and action (from the SOAPAction header), the
    control path, the arguments of its body (NewExternalPort, ...) and the status answered."""

    def __init__(self, path, service, action, arguments, status):
        self.path = path
        self.service = service
        self.action = action
        self.arguments = arguments
        self.status = status

    @property
    def external_port(self):
        return int(self.arguments["NewExternalPort"])

    def __repr__(self):
        return "SoapCall(%s %s %r -> %d)" % (self.action, self.path, self.arguments, self.status)


class UpnpGateway:
    """The fake gateway; a context manager. services: the WAN services it describes (and
    answers searches for); refused_ports: external ports AddPortMapping is refused for
    (ConflictInMappingEntry); search_reply(search_target, location): the datagram answered to an
    M-SEARCH for a described service, or None to stay silent; trickle: the answers (DESCRIPTION,
    "AddPortMapping", "DeletePortMapping") sent one byte every TRICKLE_INTERVAL_S, until the
    client goes or the gateway closes (the SOAP call is applied to the table all the same)."""

    def __init__(self, services=(IP_SERVICE,), refused_ports=(), search_reply=None, trickle=()):
        self.services = tuple(services)
        self.refused_ports = set(refused_ports)
        self.search_reply = search_reply or default_search_reply
        self.trickle = set(trickle)
        self._stop_trickling = threading.Event()
        self.changed = threading.Condition()
        self.datagrams = []   # every datagram received (bytes), in order
        self.requests = []    # (method, path) of every HTTP request, in order
        self.soap_calls = []  # SoapCall of every POST, in order
        self.mappings = {}    # (external port, protocol) -> arguments of the AddPortMapping
        self._sync_marks = 0

        self.ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.ssdp.bind(("127.0.0.1", 0))
        self.ssdp_port = self.ssdp.getsockname()[1]
        self.http = http.server.HTTPServer(("127.0.0.1", 0), self._handler_class())
        self.http_port = self.http.server_address[1]
        self.location = "http://127.0.0.1:%d%s" % (self.http_port, DESCRIPTION_PATH)
        self._closed = False
        self.threads = [threading.Thread(target=self._serve_ssdp, daemon=True),
                        threading.Thread(target=self.http.serve_forever, daemon=True)]
        for thread in self.threads:
            thread.start()

    def env(self, local_addresses=LAN_ADDRESS):
        """The environment that points the kernel of a child process at this gateway."""
        return {"VELKOR_SSDP_ADDRESS": "127.0.0.1:%d" % self.ssdp_port,
                "VELKOR_LOCAL_ADDRESSES": local_addresses}

    # ---- SSDP ----

    def _serve_ssdp(self):
        own = self.ssdp.getsockname()
        while True:
            try:
                data, sender = self.ssdp.recvfrom(65536)
            except OSError:
                return
            if sender == own:
                # A marker the gateway sent itself: sync() or close().
                if self._closed:
                    return
                with self.changed:
                    self._sync_marks += 1
                    self.changed.notify_all()
                continue
            with self.changed:
                self.datagrams.append(data)
                self.changed.notify_all()
            reply = self._answer_search(data)
            if reply is not None:
                try:
                    self.ssdp.sendto(reply.encode(), sender)
                except OSError:
                    pass

    def _answer_search(self, data):
        text = data.decode("latin-1")
        if not text.startswith("M-SEARCH * HTTP/1.1\r\n"):
            return None
        match = re.search(r"^ST:\s*(\S+)\s*$", text, re.M | re.I)
        if not match or match.group(1) not in [SERVICE_TYPE % s for s in self.services]:
            return None
        return self.search_reply(match.group(1), self.location)

    def search_targets(self):
        """The ST of every M-SEARCH received, in order."""
        with self.changed:
            return [m.group(1).decode("latin-1")
                    for m in (re.search(rb"^ST:\s*(\S+)", d, re.M | re.I) for d in self.datagrams)
                    if m]

    # ---- HTTP ----

    def _handler_class(self):
        gateway = self

        class Handler(http.server.BaseHTTPRequestHandler):
            # A client that stops sending does not hold the (single-threaded) server forever.
            timeout = 10

            def do_GET(self):
                if self.path == _SYNC_PATH:
                    self._send(204, b"", "text/plain")
                    return
                gateway._record_request("GET", self.path)
                if self.path == DESCRIPTION_PATH:
                    self._send(200, description_xml(gateway.services).encode(), "text/xml",
                               DESCRIPTION in gateway.trickle)
                else:
                    self._send(404, b"", "text/plain")

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
                soap_action = (self.headers.get("SOAPAction") or "").strip('"')
                service, _, action = soap_action.rpartition("#")
                status, answer = gateway._soap(self.path, service, action, body)
                gateway._record_request("POST", self.path)
                self._send(status, answer.encode(), 'text/xml; charset="utf-8"',
                           action in gateway.trickle)

            def _send(self, status, body, content_type, trickle=False):
                if trickle:
                    gateway._trickle(self.wfile, b"HTTP/1.1 %d %s\r\nContent-Type: %s\r\n"
                                     b"Content-Length: %d\r\n\r\n%s"
                                     % (status, self.responses[status][0].encode(),
                                        content_type.encode(), len(body), body))
                    self.close_connection = True
                    return
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        return Handler

    def _trickle(self, out, answer):
        """Sends answer one byte per TRICKLE_INTERVAL_S; ends early when the client has gone
        or the gateway closes."""
        for i in range(len(answer)):
            try:
                out.write(answer[i:i + 1])
                out.flush()
            except OSError:
                return
            if self._stop_trickling.wait(TRICKLE_INTERVAL_S):
                return

    def _record_request(self, method, path):
        with self.changed:
            self.requests.append((method, path))
            self.changed.notify_all()

    def _soap(self, path, soap_service, action, body):
        """Applies one SOAP call to the table and records it; (status, SOAP answer)."""
        arguments = {name: value for name, value in _ARGUMENT.findall(body)}
        service = next((s for s in self.services if CONTROL_PATHS[s] == path), None)
        with self.changed:
            if service is None or soap_service != SERVICE_TYPE % service:
                status, answer = 404, ""
            elif action == "AddPortMapping":
                status, answer = self._add(service, arguments)
            elif action == "DeletePortMapping":
                status, answer = self._delete(service, arguments)
            else:
                status, answer = 500, _fault(401, "Invalid Action")
            self.soap_calls.append(SoapCall(path, soap_service, action, arguments, status))
            self.changed.notify_all()
        return status, answer

    def _add(self, service, arguments):
        port = int(arguments.get("NewExternalPort", "0"))
        if port in self.refused_ports:
            return 500, _fault(718, "ConflictInMappingEntry")
        self.mappings[(port, arguments.get("NewProtocol"))] = arguments
        return 200, _SOAP_ENVELOPE % ('<u:AddPortMappingResponse xmlns:u="%s"/>'
                                      % (SERVICE_TYPE % service))

    def _delete(self, service, arguments):
        key = (int(arguments.get("NewExternalPort", "0")), arguments.get("NewProtocol"))
        if self.mappings.pop(key, None) is None:
            return 500, _fault(714, "NoSuchEntryInArray")
        return 200, _SOAP_ENVELOPE % ('<u:DeletePortMappingResponse xmlns:u="%s"/>'
                                      % (SERVICE_TYPE % service))

    # ---- what the tests read ----

    def calls(self, action):
        with self.changed:
            return [c for c in self.soap_calls if c.action == action]

    def http_requests(self):
        with self.changed:
            return list(self.requests)

    def live_mappings(self):
        with self.changed:
            return dict(self.mappings)

    def wait_for(self, predicate, what, timeout=WAIT_LIMIT_S):
        """Waits until predicate() (called with the gateway's lock held) is true and returns its
        value; the timeout is only a hang guard."""
        with self.changed:
            value = self.changed.wait_for(predicate, timeout)
            if not value:
                raise AssertionError("gateway: no %s within %ss; datagrams %r, requests %r, "
                                     "calls %r" % (what, timeout, self.datagrams, self.requests,
                                                   self.soap_calls))
            return value

    def wait_calls(self, action, count=1):
        """The first count SOAP calls of action, once they arrived."""
        self.wait_for(lambda: len([c for c in self.soap_calls if c.action == action]) >= count,
                      "%d %s call(s)" % (count, action))
        return self.calls(action)[:count]

    def sync(self):
        """Returns once everything sent to the gateway before this call has been received:
        a datagram of its own to the responder and an HTTP request of its own come after
        anything a client sent earlier (one socket queue, one listen queue served in order)."""
        with self.changed:
            marks = self._sync_marks
        self.ssdp.sendto(_SYNC_DATAGRAM, self.ssdp.getsockname())
        self.wait_for(lambda: self._sync_marks > marks, "sync datagram")
        with socket.create_connection(("127.0.0.1", self.http_port), WAIT_LIMIT_S) as c:
            c.sendall(b"GET %s HTTP/1.0\r\n\r\n" % _SYNC_PATH.encode())
            while c.recv(4096):
                pass

    def received_nothing(self):
        """True when no datagram and no HTTP request (sync() first) reached the gateway."""
        with self.changed:
            return not self.datagrams and not self.requests

    def close(self):
        if self._closed:
            return
        self._closed = True
        self._stop_trickling.set()
        self.http.shutdown()
        self.http.server_close()
        self.ssdp.sendto(_SYNC_DATAGRAM, self.ssdp.getsockname())
        for thread in self.threads:
            thread.join(WAIT_LIMIT_S)
        self.ssdp.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _fault(code, description):
    return _SOAP_ENVELOPE % (_SOAP_FAULT % (code, description))


def _self_check():
    """One search, description, add and delete against the fixture, as a client would."""
    import urllib.request

    with UpnpGateway(refused_ports={7000}) as gateway:
        target = SERVICE_TYPE % IP_SERVICE
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(WAIT_LIMIT_S)
            for st in (SERVICE_TYPE % PPP_SERVICE, target):
                s.sendto(("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: %s\r\n\r\n"
                          % st).encode(), ("127.0.0.1", gateway.ssdp_port))
            reply = s.recv(65536).decode()
        assert "ST: %s" % target in reply and gateway.location in reply, reply
        with urllib.request.urlopen(gateway.location, timeout=WAIT_LIMIT_S) as answer:
            assert CONTROL_PATHS[IP_SERVICE] in answer.read().decode()

        def soap(action, port):
            body = ("<u:%s><NewExternalPort>%d</NewExternalPort><NewProtocol>TCP</NewProtocol>"
                    "</u:%s>" % (action, port, action))
            request = urllib.request.Request(
                "http://127.0.0.1:%d%s" % (gateway.http_port, CONTROL_PATHS[IP_SERVICE]),
                body.encode(), {"SOAPAction": '"%s#%s"' % (target, action)})
            try:
                with urllib.request.urlopen(request, timeout=WAIT_LIMIT_S) as answer:
                    return answer.status
            except urllib.error.HTTPError as e:
                return e.code
        assert soap("AddPortMapping", 7000) == 500
        assert soap("AddPortMapping", 7001) == 200
        assert gateway.live_mappings().keys() == {(7001, "TCP")}
        assert soap("DeletePortMapping", 7001) == 200
        assert soap("DeletePortMapping", 7001) == 500
        gateway.sync()
        assert not gateway.live_mappings() and len(gateway.datagrams) == 2, gateway.datagrams
        assert [c.status for c in gateway.soap_calls] == [500, 200, 200, 500]
    print("upnp gateway self-check passed")


if __name__ == "__main__":
    if "--self-check" in sys.argv:
        _self_check()
    else:
        print(__doc__)
        sys.exit(2)
