#!/usr/bin/python3
"""The data-server end of the network proxy, played byte for byte with the standard library.

    proxy_peer.py <port> <scenario> [argument]

Scenarios (exit code 0 when everything went as expected, 1 with a message otherwise):
    exchange <cookie>   the whole exchange: connect, DcsReady, StartLink 17, OnNewData, Ping,
                        StopLink, DcsShutdown and the end of the stream
    before-ready        link commands before ConnectToDcs, an unknown word, garbage, Ping
    bad-length [N]      a length field of 0xFFFFFFFF closes the connection (N connections
                        one after the other)
    refused <source>    a connection from the source address is closed before any byte
    admitted <source>   a connection from the source address is served (Ping answered)
    connect <source> <client> <cookie-file>
                        connects as client from source, waits for DcsReady, writes the cookie
                        into the file, then holds the connection until the service ends it
The blob codec checks itself against the format's reference blobs first.
"""
import socket
import struct
import sys

VT_EMPTY, VT_I2, VT_I4, VT_R8, VT_DATE, VT_BSTR, VT_ERROR, VT_BOOL, VT_VARIANT, VT_UI1 = 0, 2, 3, 5, 7, 8, 10, 11, 12, 17
VT_ARRAY = 0x2000
TIMEOUT = 10.0


class Fail(Exception):
    pass


# --- the blob codec -----------------------------------------------------------------------------
def enc_payload(vt, value):
    if vt in (VT_EMPTY, 1):
        return b""
    if vt == VT_I2:
        return struct.pack("<h", value)
    if vt in (VT_I4, VT_ERROR):
        return struct.pack("<i", value)
    if vt in (VT_R8, VT_DATE):
        return struct.pack("<d", value)
    if vt == VT_BOOL:
        return struct.pack("<H", 0xFFFF if value else 0)
    if vt == VT_UI1:
        return struct.pack("<B", value)
    if vt == VT_BSTR:
        raw = value.encode("utf-16-le")
        return struct.pack("<I", len(raw)) + raw
    if vt == VT_ARRAY | VT_VARIANT:  # one dimension from 0, elements (vt, value)
        out = struct.pack("<HiI", 1, 0, len(value))
        for evt, ev in value:
            out += struct.pack("<H", evt) + enc_payload(evt, ev)
        return out
    raise Fail("cannot write type %d" % vt)


def encode(vt, value):
    body = struct.pack("<IH", 1, vt) + enc_payload(vt, value)
    return struct.pack("<I", len(body) + 4) + body


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise Fail("blob cut short")
        part = self.data[self.pos:self.pos + n]
        self.pos += n
        return part

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))

    def value(self, vt):
        if vt & VT_ARRAY:
            (dims,) = self.unpack("<H")
            bounds = [self.unpack("<iI") for _ in range(dims)]
            count = 1
            for _, n in bounds:
                count *= n
            elements = []
            for _ in range(count):
                evt = self.unpack("<H")[0] if vt & 0xFFF == VT_VARIANT else vt & 0xFFF
                elements.append((evt, self.value(evt)))
            return elements if dims == 1 else (bounds, elements)
        if vt in (VT_EMPTY, 1):
            return None
        if vt == VT_I2:
            return self.unpack("<h")[0]
        if vt in (VT_I4, VT_ERROR):
            return self.unpack("<i")[0]
        if vt in (VT_R8, VT_DATE):
            return self.unpack("<d")[0]
        if vt == VT_BOOL:
            return self.unpack("<H")[0]
        if vt == VT_UI1:
            return self.unpack("<B")[0]
        if vt == VT_BSTR:
            (n,) = self.unpack("<I")
            return self.take(n).decode("utf-16-le")
        raise Fail("cannot read type %d" % vt)


def decode(blob):
    r = Reader(blob)
    (length, _version, vt) = r.unpack("<IIH")
    if length != len(blob):
        raise Fail("length field %d for %d bytes" % (length, len(blob)))
    return vt, r.value(vt)


def self_check():
    assert encode(VT_EMPTY, None) == bytes.fromhex("0A000000 01000000 0000")
    assert encode(VT_BSTR, "ab") == bytes.fromhex("12000000 01000000 0800 04000000 61006200")
    arr = encode(VT_ARRAY | VT_VARIANT, [(VT_I4, 5), (VT_BOOL, True)])
    assert arr == bytes.fromhex("1E000000 01000000 0C20 0100 00000000 02000000 0300 05000000 0B00 FFFF"), arr.hex()
    assert decode(arr) == (VT_ARRAY | VT_VARIANT, [(VT_I4, 5), (VT_BOOL, 0xFFFF)])
    assert decode(encode(VT_BSTR, "1|qPing|0|0")) == (VT_BSTR, "1|qPing|0|0")


# --- the connection -----------------------------------------------------------------------------
class Peer:
    def __init__(self, port, source=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if source:
            self.sock.bind((source, 0))
        self.sock.settimeout(TIMEOUT)
        self.sock.connect(("127.0.0.1", port))

    def send_raw(self, data):
        self.sock.sendall(data)

    def send_line(self, line):
        self.send_raw(encode(VT_BSTR, line))

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            part = self.sock.recv(n - len(data))
            if not part:
                raise EOFError("the stream ended after %d of %d bytes" % (len(data), n))
            data += part
        return data

    def recv(self, timeout=TIMEOUT):
        self.sock.settimeout(timeout)
        head = self.recv_exact(4)
        (length,) = struct.unpack("<I", head)
        if length < 10 or length > 1 << 20:
            raise Fail("length field %d" % length)
        return decode(head + self.recv_exact(length - 4))

    def recv_line(self, timeout=TIMEOUT):
        vt, value = self.recv(timeout)
        if vt != VT_BSTR:
            raise Fail("expected a line, got type 0x%x: %r" % (vt, value))
        return value

    def expect_line(self, expected):
        line = self.recv_line()
        if line != expected:
            raise Fail("expected %r, got %r" % (expected, line))

    def expect_nothing(self, seconds):
        try:
            vt, value = self.recv(seconds)
        except socket.timeout:
            return
        raise Fail("expected no message, got %r" % (value,))

    def expect_end(self, timeout=TIMEOUT):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1)
        except ConnectionResetError:
            return
        if data:
            raise Fail("expected the end of the stream, got a byte")

    def close(self):
        self.sock.close()


def fields(line):
    return [f for f in line.split("|") if f != ""]


def connect_and_ready(peer, client, msg_id=1, early=None):
    """Sends ConnectToDcs, answers DcsReady; returns the cookie. With a list as early, a
    DcsShutdown that overtakes the acknowledgement (the two leave on two threads) is kept there."""
    peer.send_line("%d|ConnectToDcs|%s" % (msg_id, client))
    cookie = None
    ready = False
    while cookie is None or not ready:
        line = peer.recv_line()
        f = fields(line)
        if early is not None and ready and f[1] == "DcsShutdown":
            early.append(line)
        elif f[1] == "qConnectToDcs":
            if f[0] != str(msg_id) or f[3] != "0":
                raise Fail("unexpected acknowledgement %r" % line)
            cookie = int(f[2])
        elif f[1] == "DcsReady":
            if f[2:] != ["0", "0"]:
                raise Fail("unexpected DcsReady %r" % line)
            peer.send_line("%s|qDcsReady|0|0" % f[0])
            ready = True
        else:
            raise Fail("unexpected line %r" % line)
    return cookie


def scenario_exchange(port, expected_cookie):
    peer = Peer(port)
    cookie = connect_and_ready(peer, "PC07|Admin")
    if cookie != int(expected_cookie):
        raise Fail("cookie %d, expected %s" % (cookie, expected_cookie))
    peer.send_line("2|StartLink|17|M01!COUNTER|2")
    # The first value may overtake the acknowledgement: they leave on two threads.
    acknowledged = False
    while True:
        vt, value = peer.recv()
        if vt != VT_BSTR:
            break
        if value != "2|qStartLink|17|0" or acknowledged:
            raise Fail("expected 2|qStartLink|17|0, got %r" % value)
        acknowledged = True
    if vt != VT_ARRAY | VT_VARIANT or len(value) != 3:
        raise Fail("expected the OnNewData array, got %r" % (value,))
    f = fields(value[0][1])
    if value[0][0] != VT_BSTR or f[1:] != ["OnNewData", "17", "0"] or value[1] != (VT_I4, 0) or value[2] != (VT_I4, 4711):
        raise Fail("unexpected OnNewData %r" % (value,))
    peer.send_line("%s|qOnNewData|17|0" % f[0])
    if not acknowledged:
        peer.expect_line("2|qStartLink|17|0")
    peer.send_line("3|Ping|0|0")
    peer.expect_line("3|qPing|0|0")
    peer.send_line("4|StopLink|17|0")
    peer.expect_line("4|qStopLink|17|0")
    line = peer.recv_line()
    f = fields(line)
    if f[1:] != ["DcsShutdown", "0", "0"]:
        raise Fail("expected DcsShutdown, got %r" % line)
    peer.expect_end()
    peer.close()


def scenario_before_ready(port):
    peer = Peer(port)
    peer.send_line("3|StartLink|17|M01!COUNTER|2")
    peer.expect_line("3|qStartLink|17|-2147467261")
    peer.send_line("4|Reset|0|0")
    peer.expect_nothing(0.3)
    peer.send_raw(struct.pack("<I", 14) + b"\x01\x00\x00\x00\x63\x00garb")  # type 99: undecodable
    f = fields(peer.recv_line())
    if f[1:] != ["Error", "0", "13"]:
        raise Fail("expected an Error line, got %r" % f)
    peer.send_line("5|Ping|0|0")
    peer.expect_line("5|qPing|0|-2147467261")
    peer.close()


def scenario_bad_length(port, count="1"):
    for _ in range(int(count)):
        peer = Peer(port)
        peer.send_raw(b"\xff\xff\xff\xff" + b"\x01\x00\x00\x00")
        peer.expect_end()
        peer.close()


def scenario_refused(port, source):
    peer = Peer(port, source)
    peer.send_line("1|Ping|0|0")
    peer.expect_end()
    peer.close()


def scenario_admitted(port, source):
    peer = Peer(port, source)
    peer.send_line("1|Ping|0|0")
    peer.expect_line("1|qPing|0|-2147467261")
    peer.close()


def scenario_connect(port, source, client, cookie_file):
    peer = Peer(port, source)
    early = []
    cookie = connect_and_ready(peer, client, early=early)
    with open(cookie_file, "w") as f:
        f.write(str(cookie))
    peer.sock.settimeout(60)
    line = early[0] if early else peer.recv_line(60)
    if fields(line)[1] != "DcsShutdown":
        raise Fail("expected DcsShutdown, got %r" % line)
    peer.close()


def main(argv):
    self_check()
    port, scenario, args = int(argv[1]), argv[2], argv[3:]
    table = {
        "exchange": scenario_exchange,
        "before-ready": scenario_before_ready,
        "bad-length": scenario_bad_length,
        "refused": scenario_refused,
        "admitted": scenario_admitted,
        "connect": scenario_connect,
    }
    try:
        table[scenario](port, *args)
    except (Fail, EOFError, OSError, AssertionError) as e:
        print("proxy_peer.py %s: %s: %s" % (scenario, type(e).__name__, e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
