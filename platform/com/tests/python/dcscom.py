"""A late-binding client of the cross-process COM calls, as a script would use it.

It speaks the wire of platform/com (RpcFrame.h: frames; platform/oleaut VariantStream.h: the
values; RpcDispatch.cpp: IDispatch::GetIDsOfNames and Invoke) over the Unix-domain socket of the
process that serves a class, and knows only what late binding needs: the class object of a
registered class, IClassFactory::CreateInstance, and IDispatch.

    conn = Connection.to_class(runtime_dir, "{94197E9D-A694-11D5-A034-00A0C9E77613}")
    obj = conn.create_instance()
    result = obj.call("GetVersion")
"""

import os
import socket
import struct

VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR = 0, 1, 2, 3, 4, 5, 6, 7, 8
VT_DISPATCH, VT_ERROR, VT_BOOL, VT_VARIANT, VT_UNKNOWN, VT_UI1 = 9, 10, 11, 12, 13, 17
VT_ARRAY, VT_BYREF = 0x2000, 0x4000

DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT = 1, 2, 4
DISPID_PROPERTYPUT = -3

S_OK = 0
DISP_E_MEMBERNOTFOUND = 0x80020003
DISP_E_PARAMNOTFOUND = 0x80020004
DISP_E_TYPEMISMATCH = 0x80020005
DISP_E_UNKNOWNNAME = 0x80020006
DISP_E_EXCEPTION = 0x80020009
DISP_E_BADPARAMCOUNT = 0x8002000E

IID_NULL = "{00000000-0000-0000-0000-000000000000}"
IID_IUNKNOWN = "{00000000-0000-0000-C000-000000000046}"
IID_ICLASSFACTORY = "{00000001-0000-0000-C000-000000000046}"
IID_IDISPATCH = "{00020400-0000-0000-C000-000000000046}"
OBJECT_REF_CLASS = "{3C5E7A91-2B4D-4F60-8E1A-9D7C6B5A4F32}"

_MAGIC = 0x4D4F435A
_HELLO, _REQUEST, _REPLY, _RELEASE = 1, 2, 3, 4
_ABSENT, _VALUE, _UNCHANGED = 0, 1, 2
_SYSTEM_OBJECT, _GET_CLASS_OBJECT = 0, 1
_MAX_FRAME = 64 << 20


class ComError(Exception):
    def __init__(self, hr, what=""):
        super().__init__("%s: 0x%08X" % (what, hr & 0xFFFFFFFF))
        self.hr = hr & 0xFFFFFFFF


def guid_bytes(text):
    """A GUID in registry form as its 16 bytes on the wire."""
    h = text.strip("{}").replace("-", "")
    if len(h) != 32:
        raise ValueError("not a GUID: %r" % text)
    raw = bytes.fromhex(h)
    return struct.pack("<IHH", *struct.unpack(">IHH", raw[:8])) + raw[8:]


def guid_text(data):
    d1, d2, d3 = struct.unpack("<IHH", data[:8])
    tail = data[8:16].hex().upper()
    return "{%08X-%04X-%04X-%s-%s}" % (d1, d2, d3, tail[:4], tail[4:])


class Variant:
    """A value with an explicit type (VT_xxx); value as the type holds it."""

    def __init__(self, vt, value=None):
        self.vt = vt
        self.value = value

    def __repr__(self):
        return "Variant(0x%X, %r)" % (self.vt, self.value)


class ObjectRef:
    """An object of another process: the process, its run, the object id and the interface."""

    def __init__(self, pid, instance, oid, iid):
        self.pid, self.instance, self.oid, self.iid = pid, instance, oid, iid

    def __repr__(self):
        return "ObjectRef(pid=%d, id=%d)" % (self.pid, self.oid)


class SafeArray:
    """An array: element type and, per dimension from the first, (lower bound, count); items in
    the wire's order (the last dimension's index varies fastest)."""

    def __init__(self, vt, dims, items):
        self.vt, self.dims, self.items = vt, dims, items

    def at(self, *index):
        pos = 0
        for i, (lower, count) in zip(index, self.dims):
            pos = pos * count + (i - lower)
        return self.items[pos]


MISSING = Variant(VT_ERROR, DISP_E_PARAMNOTFOUND)  # an omitted argument


class ByRef:
    """An argument passed by reference (VT_BYREF | vt); after the call, value holds what the
    callee left."""

    def __init__(self, value=None, vt=VT_VARIANT):
        self.value = value
        self.vt = vt


def _typed(value):
    """(vt, value) of a Python value."""
    if isinstance(value, Variant):
        return value.vt, value.value
    if value is None:
        return VT_EMPTY, None
    if isinstance(value, bool):
        return VT_BOOL, value
    if isinstance(value, int):
        return VT_I4, value
    if isinstance(value, float):
        return VT_R8, value
    if isinstance(value, str):
        return VT_BSTR, value
    if isinstance(value, ObjectRef):
        return VT_UNKNOWN, value
    if isinstance(value, SafeArray):
        return VT_ARRAY | value.vt, value
    raise TypeError("no VARIANT for %r" % (value,))


def _put_payload(out, vt, value):
    if vt & VT_ARRAY:
        elem = vt & ~VT_ARRAY
        out += struct.pack("<H", len(value.dims))
        for lower, count in reversed(value.dims):
            out += struct.pack("<iI", lower, count)
        if all(count for _, count in value.dims):
            for item in value.items:
                if elem == VT_VARIANT:
                    ivt, ival = _typed(item)
                    out += struct.pack("<H", ivt)
                    _put_payload(out, ivt, ival)
                else:
                    _put_payload(out, elem, item)
        return
    if vt in (VT_EMPTY, VT_NULL):
        return
    if vt == VT_I2:
        out += struct.pack("<h", value)
    elif vt == VT_I4:
        out += struct.pack("<i", value)
    elif vt == VT_ERROR:
        out += struct.pack("<I", value & 0xFFFFFFFF)
    elif vt == VT_R4:
        out += struct.pack("<f", value)
    elif vt in (VT_R8, VT_DATE):
        out += struct.pack("<d", value)
    elif vt == VT_BOOL:
        out += struct.pack("<h", -1 if value else 0)
    elif vt == VT_UI1:
        out += struct.pack("<B", value)
    elif vt == VT_BSTR:
        data = (value or "").encode("utf-16-le")
        out += struct.pack("<I", len(data)) + data
    elif vt in (VT_UNKNOWN, VT_DISPATCH):
        if value is None:
            out += bytes(16)
        else:
            out += guid_bytes(OBJECT_REF_CLASS)
            out += struct.pack("<IQQ", value.pid, value.instance, value.oid) + guid_bytes(value.iid)
    else:
        raise TypeError("type 0x%X is not written here" % vt)


def encode_blob(value):
    """A value as a variant stream blob (length field included)."""
    vt, v = _typed(value)
    out = bytearray(struct.pack("<IIH", 0, 1, vt))
    _put_payload(out, vt, v)
    struct.pack_into("<I", out, 0, len(out))
    return bytes(out)


class _Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("value cut short")
        b = self.data[self.pos : self.pos + n]
        self.pos += n
        return b

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))


def _get_payload(r, vt, depth=0):
    if depth > 32:
        raise ValueError("nested too deep")
    if vt & VT_ARRAY:
        elem = vt & ~VT_ARRAY
        (ndims,) = r.unpack("<H")
        dims = [r.unpack("<iI") for _ in range(ndims)]
        dims.reverse()
        items = []
        total = 1
        for _, count in dims:
            total *= count
        for _ in range(total if ndims else 0):
            if elem == VT_VARIANT:
                (ivt,) = r.unpack("<H")
                items.append(_plain(r, ivt, depth))
            else:
                items.append(_get_payload(r, elem, depth + 1))
        return SafeArray(elem, dims, items)
    if vt in (VT_EMPTY, VT_NULL):
        return None
    if vt == VT_I2:
        return r.unpack("<h")[0]
    if vt == VT_I4:
        return r.unpack("<i")[0]
    if vt == VT_ERROR:
        return r.unpack("<I")[0]
    if vt == VT_R4:
        return r.unpack("<f")[0]
    if vt in (VT_R8, VT_DATE):
        return r.unpack("<d")[0]
    if vt == VT_CY:
        return r.unpack("<q")[0] / 10000.0
    if vt == VT_BOOL:
        return r.unpack("<h")[0] != 0
    if vt == VT_UI1:
        return r.unpack("<B")[0]
    if vt == VT_BSTR:
        (n,) = r.unpack("<I")
        return r.take(n).decode("utf-16-le")
    if vt in (VT_UNKNOWN, VT_DISPATCH):
        clsid = guid_text(r.take(16))
        if clsid == IID_NULL:
            return None
        if clsid != OBJECT_REF_CLASS:
            raise ValueError("object of class %s" % clsid)
        pid, instance, oid = r.unpack("<IQQ")
        return ObjectRef(pid, instance, oid, guid_text(r.take(16)))
    raise ValueError("type 0x%X is not read here" % vt)


def _plain(r, vt, depth=0):
    """A value as Python sees it: plain for the simple types, Variant for the others."""
    value = _get_payload(r, vt, depth + 1)
    if vt in (VT_I2, VT_I4, VT_UI1, VT_R4, VT_R8, VT_BSTR, VT_BOOL, VT_EMPTY) or isinstance(value, (ObjectRef, SafeArray)):
        return value
    return Variant(vt, value)


def decode_blob(data):
    """(value, bytes used) of the blob at the start of data."""
    (length,) = struct.unpack_from("<I", data)
    if length < 10 or length > len(data):
        raise ValueError("bad blob length")
    r = _Reader(data[4:length])
    version, vt = r.unpack("<IH")
    if version != 1:
        raise ValueError("blob version %d" % version)
    value = _plain(r, vt)
    if r.pos != len(r.data):
        raise ValueError("bytes after the value")
    return value, length


class Absent:
    """A parameter slot without a value (a null pointer)."""


ABSENT = Absent()


class Reply:
    def __init__(self, hr, values, error):
        self.hr, self.values, self.error = hr, values, error


class Connection:
    """One connection to the process serving objects."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(30)
        self.sock.connect(path)
        self.buffer = b""
        self.call_id = 0
        self.instance = int.from_bytes(os.urandom(8), "little") or 1
        self._send(struct.pack("<BIHHIQ", _HELLO, _MAGIC, 1, 0, os.getpid(), self.instance))
        body = self._read_frame()
        kind, magic, version, _, pid, instance = struct.unpack("<BIHHIQ", body)
        if kind != _HELLO or magic != _MAGIC or version != 1:
            raise ComError(0x80010108, "handshake")
        self.peer_pid, self.peer_instance = pid, instance

    @classmethod
    def to_class(cls, runtime_dir, clsid):
        """Connects to the process that serves clsid (its class entry in the runtime directory)."""
        with open(os.path.join(runtime_dir, "class-" + clsid.upper())) as f:
            pid, instance = f.read().split()
        conn = cls(os.path.join(runtime_dir, "proc-%s.sock" % pid))
        if conn.peer_instance != int(instance, 16):
            raise ComError(0x800706BA, "class entry of another run")
        conn.clsid = clsid
        return conn

    def close(self):
        self.sock.close()

    def _send(self, body):
        self.sock.sendall(struct.pack("<I", len(body)) + body)

    def _read_frame(self):
        while True:
            if len(self.buffer) >= 4:
                (n,) = struct.unpack_from("<I", self.buffer)
                if n > _MAX_FRAME:
                    raise ValueError("frame too large")
                if len(self.buffer) >= 4 + n:
                    body, self.buffer = self.buffer[4 : 4 + n], self.buffer[4 + n :]
                    return body
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ComError(0x800706BA, "connection closed")
            self.buffer += chunk

    def call(self, oid, iid, method, values):
        """Sends one request and answers its Reply."""
        self.call_id += 1
        body = bytearray(struct.pack("<BIQ", _REQUEST, self.call_id, oid))
        body += guid_bytes(iid) + struct.pack("<HH", method, len(values))
        for v in values:
            if isinstance(v, Absent):
                body += bytes([_ABSENT])
            else:
                body += bytes([_VALUE]) + encode_blob(v)
        self._send(bytes(body))
        while True:
            reply = self._read_frame()
            if reply[0] == _REPLY:
                break  # releases of our objects (none) and other frames are not for us
        r = memoryview(reply)
        _, call_id, hr, n = struct.unpack_from("<BIIH", r)
        if call_id != self.call_id:
            raise ValueError("reply to another call")
        pos = 11
        values = []
        for _ in range(n):
            pos, v = self._value(r, pos)
            values.append(v)
        error = None
        if r[pos] == 1:
            pos += 1 + 16 + 4
            texts = []
            for _ in range(3):
                pos, v = self._value(r, pos)
                texts.append(None if isinstance(v, Absent) else v)
            error = {"source": texts[0], "description": texts[1], "helpfile": texts[2]}
        return Reply(hr, values, error)

    @staticmethod
    def _value(r, pos):
        state = r[pos]
        pos += 1
        if state == _ABSENT:
            return pos, ABSENT
        if state == _UNCHANGED:
            return pos, "unchanged"
        value, used = decode_blob(bytes(r[pos:]))
        return pos + used, value

    def class_object(self, clsid=None):
        reply = self.call(_SYSTEM_OBJECT, IID_NULL, _GET_CLASS_OBJECT, [clsid or self.clsid])
        if reply.hr & 0x80000000:
            raise ComError(reply.hr, "class object")
        return reply.values[0]

    def create_instance(self, clsid=None):
        """A new object of the class, as its IDispatch."""
        factory = self.class_object(clsid)
        reply = self.call(factory.oid, IID_ICLASSFACTORY, 0, [ABSENT, IID_IDISPATCH, None])
        if reply.hr & 0x80000000:
            raise ComError(reply.hr, "CreateInstance")
        return DispatchObject(self, reply.values[2])


class InvokeResult:
    def __init__(self, hr, result, excepinfo, arg_err):
        self.hr, self.result, self.excepinfo, self.arg_err = hr, result, excepinfo, arg_err


class DispatchObject:
    """IDispatch of an object in the serving process."""

    def __init__(self, conn, ref):
        self.conn, self.ref = conn, ref

    def get_ids_of_names(self, *names):
        """(HRESULT, ids)."""
        arr = SafeArray(VT_BSTR, [(0, len(names))], list(names))
        reply = self.conn.call(self.ref.oid, IID_IDISPATCH, 2, [IID_NULL, arr, 0, None])
        ids = reply.values[3]
        return reply.hr, ids.items if isinstance(ids, SafeArray) else []

    def invoke(self, dispid, args=(), flags=DISPATCH_METHOD, named=()):
        """Invoke with args first to last (ByRef ones get their new values). InvokeResult."""
        cells = list(reversed(args))  # rgvarg order
        values, types, any_ref = [], [], False
        for a in cells:
            if isinstance(a, ByRef):
                any_ref = True
                values.append(a.value)
                types.append(VT_BYREF | a.vt)
            else:
                values.append(a)
                types.append(VT_EMPTY)
        call = [
            dispid,
            IID_NULL,
            0,
            Variant(VT_I2, flags),
            SafeArray(VT_VARIANT, [(0, len(values))], values),
            SafeArray(VT_I4, [(0, len(named))], list(named)) if named else ABSENT,
            SafeArray(VT_I2, [(0, len(types))], types) if any_ref else ABSENT,
            None,
            None,
            None,
        ]
        reply = self.conn.call(self.ref.oid, IID_IDISPATCH, 3, call)
        back = reply.values[4]
        if isinstance(back, SafeArray):
            for a, v in zip(cells, back.items):
                if isinstance(a, ByRef):
                    a.value = v
        result = reply.values[7]
        info = reply.values[8]
        excepinfo = None
        if isinstance(info, SafeArray) and len(info.items) == 6:
            e = info.items
            excepinfo = {"source": e[1], "description": e[2], "helpfile": e[3], "scode": e[5] & 0xFFFFFFFF}
        arg_err = reply.values[9] if isinstance(reply.values[9], int) else None
        return InvokeResult(reply.hr & 0xFFFFFFFF, None if isinstance(result, Absent) else result, excepinfo, arg_err)

    def dispid(self, name):
        hr, ids = self.get_ids_of_names(name)
        if hr != S_OK:
            raise ComError(hr, "GetIDsOfNames(%s)" % name)
        return ids[0]

    def call(self, name, *args, flags=DISPATCH_METHOD):
        """Late binding by name: the result, or ComError (with the exception's text)."""
        r = self.invoke(self.dispid(name), args, flags)
        if r.hr != S_OK:
            text = name
            if r.excepinfo:
                text += " (scode 0x%08X: %s)" % (r.excepinfo["scode"], r.excepinfo["description"])
            raise ComError(r.hr, text)
        return r.result
