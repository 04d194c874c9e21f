#!/usr/bin/env python3
"""Test double of a remote OPC XML-DA 1.0 server (SOAP 1.1 over HTTP) for the Vela client tests.

It serves a small fixed address space from memory, plus control and fault paths that let the
transport tests provoke HTTP errors, broken replies and dropped connections on purpose. It is a
stand-in for a real server, not a server for production use. Standard library only.

    xmlda_test_server.py [--port 0] [--https] [--user U --password P] [--browse-page N]
                         [--clock-offset-s S] [--cert-out FILE] [--verbose]

Prints "READY <port>" once it listens on 127.0.0.1 and serves until SIGTERM or SIGINT.
"""

import argparse
import base64
import binascii
import collections
import datetime as dt
import decimal
import hmac
import http.server
import json
import math
import os
import re
import secrets
import shutil
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse
import xml.etree.ElementTree as ET

SOAP_NS = "http://schemas.xmlsoap.org/soap/envelope/"
DA_NS = "http://opcfoundation.org/webservices/XMLDA/1.0/"
XSI_NS = "http://www.w3.org/2001/XMLSchema-instance"
XSD_NS = "http://www.w3.org/2001/XMLSchema"
XSI_TYPE = "{%s}type" % XSI_NS
XSI_NIL = "{%s}nil" % XSI_NS

MAX_BODY = 64 * 1024 * 1024     # far above any test's request, low enough to refuse floods
MAX_WAIT_S = 600.0              # HoldTime and WaitTime beyond this are cut: no endless holds
SCAN_RATE_MS = 100
MAX_CONTINUATION_POINTS = 10000

ENVELOPE_HEAD = ('<?xml version="1.0" encoding="utf-8"?>'
                 '<soap:Envelope xmlns:soap="%s" xmlns:xsi="%s" xmlns:xsd="%s"><soap:Body>'
                 % (SOAP_NS, XSI_NS, XSD_NS))
ENVELOPE_TAIL = '</soap:Body></soap:Envelope>'

ERROR_TEXT = {
    "E_UNKNOWNITEMNAME": "The item name is not known to the server.",
    "E_WRITEONLY": "The item can be written but not read.",
    "E_READONLY": "The item can be read but not written.",
    "E_BADTYPE": "The value cannot be converted to the requested type.",
    "E_RANGE": "The value is out of range for the type.",
    "E_INVALIDPID": "The property is not defined for this item.",
    "E_INVALIDCONTINUATIONPOINT": "The continuation point is not valid.",
    "E_NOSUBSCRIPTION": "The subscription handle is not valid.",
    "E_FAIL": "The operation failed.",
}


class ClientFault(Exception):
    """A request the server refuses as a whole: 500 with a SOAP fault."""

    def __init__(self, text, code="soap:Client", detail=None):
        super().__init__(text)
        self.code = code
        self.text = text
        self.detail = detail


class ItemError(Exception):
    """One item's failure, reported as its ResultID."""

    def __init__(self, result_id):
        super().__init__(result_id)
        self.result_id = result_id


# ---------------------------------------------------------------------------------------------
# XML text helpers: replies are built as strings, a DOM is far too slow for 10,000 items.

def esc(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace("\r", "&#13;")


def qa(s):
    return (esc(s).replace('"', "&quot;").replace("\n", "&#10;").replace("\t", "&#9;"))


def attr(name, value):
    return ' %s="%s"' % (name, qa(value))


def local(tag):
    return tag.rsplit("}", 1)[-1] if tag[:1] == "{" else tag.split(":")[-1]


def attrs_of(e):
    return {local(k): v for k, v in e.attrib.items()}


def children(e, name):
    return [c for c in e if isinstance(c.tag, str) and local(c.tag) == name]


def child(e, name):
    for c in e:
        if isinstance(c.tag, str) and local(c.tag) == name:
            return c
    return None


def parse_bool_attr(a, name, default):
    v = a.get(name)
    if v is None:
        return default
    v = v.strip()
    if v in ("true", "1"):
        return True
    if v in ("false", "0"):
        return False
    raise ClientFault("attribute %s: %r is not a boolean" % (name, v))


def parse_int_attr(a, name, default):
    v = a.get(name)
    if v is None or v.strip() == "":
        return default
    if not INT_RE.match(v.strip()) or len(v.strip()) > 20:
        raise ClientFault("attribute %s: %r is not an integer" % (name, v))
    return int(v)


def parse_float_attr(a, name, default):
    v = a.get(name)
    if v is None or v.strip() == "":
        return default
    try:
        x = parse_double(v)
    except ItemError:
        raise ClientFault("attribute %s: %r is not a number" % (name, v)) from None
    if not math.isfinite(x):
        raise ClientFault("attribute %s: %r is not a finite number" % (name, v))
    return x


# ---------------------------------------------------------------------------------------------
# Values: (type local name, Python data). Arrays hold plain Python values, except ArrayOfAnyType,
# whose elements are typed values themselves (or None for a nil element).

INT_RANGES = {
    "byte": (-2 ** 7, 2 ** 7 - 1), "unsignedByte": (0, 2 ** 8 - 1),
    "short": (-2 ** 15, 2 ** 15 - 1), "unsignedShort": (0, 2 ** 16 - 1),
    "int": (-2 ** 31, 2 ** 31 - 1), "unsignedInt": (0, 2 ** 32 - 1),
    "long": (-2 ** 63, 2 ** 63 - 1), "unsignedLong": (0, 2 ** 64 - 1),
}
SCALAR_TYPES = set(INT_RANGES) | {
    "string", "boolean", "float", "double", "decimal", "dateTime", "time", "date", "duration",
    "base64Binary", "QName", "anyType"}
ARRAY_ELEM = {
    "ArrayOfByte": "byte", "ArrayOfShort": "short", "ArrayOfUnsignedShort": "unsignedShort",
    "ArrayOfInt": "int", "ArrayOfUnsignedInt": "unsignedInt", "ArrayOfLong": "long",
    "ArrayOfUnsignedLong": "unsignedLong", "ArrayOfFloat": "float", "ArrayOfDecimal": "decimal",
    "ArrayOfDouble": "double", "ArrayOfBoolean": "boolean", "ArrayOfString": "string",
    "ArrayOfDateTime": "dateTime", "ArrayOfAnyType": "anyType"}
NUMERIC = set(INT_RANGES) | {"float", "double", "decimal"}

INT_RE = re.compile(r"[+-]?[0-9]+\Z")
FLOAT_RE = re.compile(r"[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?\Z")
DECIMAL_RE = re.compile(r"[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)\Z")
DATETIME_RE = re.compile(r"(-?[0-9]{4,})-([0-9]{2})-([0-9]{2})[Tt ]([0-9]{2}):([0-9]{2}):([0-9]{2})"
                         r"(?:\.([0-9]+))?([Zz]|[+-][0-9]{2}:[0-9]{2})?\Z")
TIME_RE = re.compile(r"[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?([Zz]|[+-][0-9]{2}:[0-9]{2})?\Z")
DATE_RE = re.compile(r"-?[0-9]{4,}-[0-9]{2}-[0-9]{2}([Zz]|[+-][0-9]{2}:[0-9]{2})?\Z")
DURATION_RE = re.compile(r"-?P(?=[0-9T])([0-9]+Y)?([0-9]+M)?([0-9]+D)?"
                         r"(T(?=[0-9])([0-9]+H)?([0-9]+M)?([0-9]+(\.[0-9]+)?S)?)?\Z")
UTC = dt.timezone.utc


class V:
    __slots__ = ("t", "d")

    def __init__(self, t, d):
        self.t = t
        self.d = d

    def __repr__(self):
        return "V(%s, %r)" % (self.t, self.d)


def type_qname(t):
    return t if t in ARRAY_ELEM else "xsd:" + t


def f32(x):
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        raise ItemError("E_RANGE") from None


def parse_int(t, s):
    s = s.strip()
    if not INT_RE.match(s):
        raise ItemError("E_BADTYPE")
    if len(s) > 40:
        raise ItemError("E_RANGE")
    return check_int(t, int(s))


def check_int(t, n):
    lo, hi = INT_RANGES[t]
    if not lo <= n <= hi:
        raise ItemError("E_RANGE")
    return n


def parse_double(s):
    s = s.strip()
    if s in ("INF", "+INF"):
        return math.inf
    if s == "-INF":
        return -math.inf
    if s == "NaN":
        return math.nan
    if not FLOAT_RE.match(s) or len(s) > 1000:
        raise ItemError("E_BADTYPE")
    return float(s)


def parse_datetime(s):
    m = DATETIME_RE.match(s.strip())
    if not m:
        raise ItemError("E_BADTYPE")
    year, month, day, hour, minute, second = (int(g) for g in m.groups()[:6])
    frac = (m.group(7) or "")[:6].ljust(6, "0")
    extra = dt.timedelta(0)
    if hour == 24 and minute == 0 and second == 0 and int(frac) == 0:
        hour, extra = 0, dt.timedelta(days=1)
    try:
        t = dt.datetime(year, month, day, hour, minute, second, int(frac), tzinfo=UTC) + extra
        zone = m.group(8)
        if zone and zone not in ("Z", "z"):
            sign = 1 if zone[0] == "+" else -1
            t -= sign * dt.timedelta(hours=int(zone[1:3]), minutes=int(zone[4:6]))
        return t
    except (ValueError, OverflowError):
        raise ItemError("E_RANGE") from None


def parse_text(t, s):
    """The value of lexical form s for xsd type t (no arrays)."""
    if t in INT_RANGES:
        return parse_int(t, s)
    if t == "double":
        return parse_double(s)
    if t == "float":
        return f32(parse_double(s))
    if t == "string" or t == "anyType":
        return s
    if t == "boolean":
        v = s.strip()
        if v in ("true", "1"):
            return True
        if v in ("false", "0"):
            return False
        raise ItemError("E_BADTYPE")
    if t == "decimal":
        v = s.strip()
        if not DECIMAL_RE.match(v):
            raise ItemError("E_BADTYPE")
        return decimal.Decimal(v)
    if t == "dateTime":
        return parse_datetime(s)
    if t == "base64Binary":
        try:
            return base64.b64decode("".join(s.split()), validate=True)
        except (binascii.Error, ValueError):
            raise ItemError("E_BADTYPE") from None
    if t == "QName":
        return s.strip()
    pattern = {"time": TIME_RE, "date": DATE_RE, "duration": DURATION_RE}.get(t)
    if pattern is None:
        raise ItemError("E_BADTYPE")
    v = s.strip()
    if not pattern.match(v):
        raise ItemError("E_BADTYPE")
    return v


def fmt_double(x):
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "INF" if x > 0 else "-INF"
    return repr(x)


def fmt_float(x):
    if not math.isfinite(x):
        return fmt_double(x)
    for digits in range(1, 10):
        s = "%.*g" % (digits, x)
        if f32(float(s)) == x:
            return s
    return repr(x)


def fmt_decimal(d):
    return format(d, "f")


def fmt_dt(t):
    t = t.astimezone(UTC)
    return "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" % (
        t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond // 1000)


def text_of(t, d):
    if t in INT_RANGES:
        return str(d)
    if t == "double":
        return fmt_double(d)
    if t == "float":
        return fmt_float(d)
    if t == "boolean":
        return "true" if d else "false"
    if t == "decimal":
        return fmt_decimal(d)
    if t == "dateTime":
        return fmt_dt(d)
    if t == "base64Binary":
        return base64.b64encode(d).decode("ascii")
    return d


def value_xml(v, tag="Value"):
    t = v.t
    et = ARRAY_ELEM.get(t)
    if et is None:
        return '<%s xsi:type="xsd:%s">%s</%s>' % (tag, t, esc(text_of(t, v.d)), tag)
    if et == "anyType":
        parts = []
        for x in v.d:
            if x is None:
                parts.append('<anyType xsi:nil="true"/>')
            else:
                parts.append('<anyType xsi:type="xsd:%s">%s</anyType>' % (x.t, esc(text_of(x.t, x.d))))
    else:
        open_, close = "<%s>" % et, "</%s>" % et
        parts = [open_ + esc(text_of(et, x)) + close for x in v.d]
    return '<%s xsi:type="%s">%s</%s>' % (tag, t, "".join(parts), tag)


def value_from_xml(e):
    """The typed value of a Value element of a request; ItemError when it is not one."""
    if e.get(XSI_NIL, "").strip() in ("true", "1"):
        raise ItemError("E_BADTYPE")
    t = local(e.get(XSI_TYPE) or "xsd:string")
    et = ARRAY_ELEM.get(t)
    if et is None:
        if t not in SCALAR_TYPES:
            raise ItemError("E_BADTYPE")
        if t == "anyType":
            t = "string"
        return V(t, parse_text(t, e.text or ""))
    out = []
    for c in e:
        if not isinstance(c.tag, str):
            continue
        nil = c.get(XSI_NIL, "").strip() in ("true", "1")
        if et == "anyType":
            if nil:
                out.append(None)
                continue
            ct = local(c.get(XSI_TYPE) or "xsd:string")
            if ct not in SCALAR_TYPES:
                raise ItemError("E_BADTYPE")
            if ct == "anyType":
                ct = "string"
            out.append(V(ct, parse_text(ct, c.text or "")))
        else:
            if nil:
                raise ItemError("E_BADTYPE")
            out.append(parse_text(et, c.text or ""))
    return V(t, out)


def round_half_even(x):
    if not math.isfinite(x):
        raise ItemError("E_RANGE")
    return int(decimal.Decimal(x).to_integral_value(rounding=decimal.ROUND_HALF_EVEN))


def convert_scalar(v, target):
    s, d = v.t, v.d
    if s == target:
        return v
    if target in ("string", "anyType"):
        return V("string", text_of(s, d)) if target == "string" else v
    if s in ("string", "QName"):
        if target in INT_RANGES and not INT_RE.match(d.strip()):
            return V(target, check_int(target, round_half_even(parse_double(d))))
        if target == "boolean":
            low = d.strip().lower()
            if low in ("true", "false"):
                return V(target, low == "true")
        return V(target, parse_text(target, d))
    if target in INT_RANGES:
        if s in INT_RANGES:
            n = d
        elif s == "boolean":
            n = 1 if d else 0
        elif s in ("float", "double"):
            n = round_half_even(d)
        elif s == "decimal":
            n = int(d.to_integral_value(rounding=decimal.ROUND_HALF_EVEN))
        else:
            raise ItemError("E_BADTYPE")
        return V(target, check_int(target, n))
    if target in ("float", "double"):
        if s in NUMERIC:
            x = float(d)
        elif s == "boolean":
            x = 1.0 if d else 0.0
        else:
            raise ItemError("E_BADTYPE")
        return V(target, f32(x) if target == "float" else x)
    if target == "decimal":
        if s in INT_RANGES:
            return V(target, decimal.Decimal(d))
        if s in ("float", "double"):
            if not math.isfinite(d):
                raise ItemError("E_RANGE")
            return V(target, decimal.Decimal(repr(d)))
        if s == "boolean":
            return V(target, decimal.Decimal(1 if d else 0))
        raise ItemError("E_BADTYPE")
    if target == "boolean":
        if s in NUMERIC:
            return V(target, d != 0)
        raise ItemError("E_BADTYPE")
    raise ItemError("E_BADTYPE")


def convert(v, target):
    """v as a value of type target: E_BADTYPE when there is no such conversion, E_RANGE when the
    value does not fit."""
    if target == v.t or target == "anyType":
        return v
    tet = ARRAY_ELEM.get(target)
    set_ = ARRAY_ELEM.get(v.t)
    if tet is None and target not in SCALAR_TYPES:
        raise ItemError("E_BADTYPE")
    if (tet is None) != (set_ is None):
        raise ItemError("E_BADTYPE")
    if tet is None:
        return convert_scalar(v, target)
    if set_ == "anyType":
        elems = v.d
    else:
        elems = [V(set_, x) for x in v.d]
    if tet == "anyType":
        return V(target, elems)
    out = []
    for x in elems:
        if x is None:
            raise ItemError("E_BADTYPE")
        out.append(convert_scalar(x, tet).d)
    return V(target, out)


def req_type(text):
    """The type local name of a ReqType QName; None when absent."""
    if text is None or text.strip() == "":
        return None
    return local(text.strip())


# ---------------------------------------------------------------------------------------------
# The address space.

class Item:
    __slots__ = ("path", "name", "type", "access", "state", "dyn", "eu_type", "eu_info", "units",
                 "low", "high", "desc")

    def __init__(self, path, name, v, access="rw", dyn=None, desc=""):
        self.path = path
        self.name = name
        self.type = v.t
        self.access = access
        self.state = (v, None, 0)      # value, timestamp (None = server start), change count
        self.dyn = dyn                 # (period in s, step -> value) for simulated values
        self.eu_type = "noEnum"
        self.eu_info = None
        self.units = None
        self.low = None
        self.high = None
        self.desc = desc

    @property
    def readable(self):
        return "r" in self.access


class Folder:
    def __init__(self, name, path, item_name):
        self.name = name
        self.path = path
        self.item_name = item_name
        self.children = []             # (display name, Folder or Item)


MODES = ("auto", "manual", "off")


def build_address_space():
    items = []

    def add(path, name, t, d, access="rw", dyn=None):
        it = Item(path, name, V(t, d), access, dyn, "Test value %s of type %s" % (name, t))
        items.append(it)
        return it

    add("", "Static.Short", "short", 7)
    add("", "Static.Int", "int", -100000)
    add("", "Static.Long", "long", 9000000000)
    add("", "Static.Byte", "byte", -5)
    add("", "Static.UnsignedByte", "unsignedByte", 200)
    add("", "Static.UnsignedShort", "unsignedShort", 60000)
    add("", "Static.UnsignedInt", "unsignedInt", 4000000000)
    add("", "Static.UnsignedLong", "unsignedLong", 18000000000000000000)
    add("", "Static.Float", "float", 1.5)
    add("", "Static.Double", "double", 3.25)
    add("", "Static.Decimal", "decimal", decimal.Decimal("12.3456"))
    add("", "Static.Boolean", "boolean", True)
    add("", "Static.String", "string", 'Gr\u00fc\u00dfe <&> "x"')
    add("", "Static.DateTime", "dateTime", dt.datetime(2024, 5, 1, 8, 0, 0, tzinfo=UTC))
    add("", "Static.Base64Binary", "base64Binary", bytes([1, 2, 3, 0xFA]))
    add("", "Static.ArrayOfInt", "ArrayOfInt", [1, 2, 3])
    add("", "Static.ArrayOfDouble", "ArrayOfDouble", [1.5, -2.25])
    add("", "Static.ArrayOfString", "ArrayOfString", ["a", "b c"])
    add("", "Static.ArrayOfBoolean", "ArrayOfBoolean", [True, False])
    add("", "Static.ArrayOfAnyType", "ArrayOfAnyType",
        [V("int", 1), V("string", "two"), V("double", 3.5)])
    add("", "Access.ReadOnly", "int", 42, access="r")
    add("", "Access.WriteOnly", "int", 0, access="w")
    add("", "Dynamic.Counter", "int", 0, access="r",
        dyn=(0.1, lambda k: V("int", k % 2 ** 31)))
    ramp = add("", "Dynamic.Ramp", "double", 0.0, access="r",
               dyn=(0.1, lambda k: V("double", float(k % 101))))
    ramp.eu_type, ramp.low, ramp.high, ramp.units = "analog", 0.0, 100.0, "%"
    add("", "Dynamic.Slow", "int", 0, access="r", dyn=(1.0, lambda k: V("int", k % 2 ** 31)))
    mode = add("", "Dynamic.Mode", "string", "auto", access="r",
               dyn=(1.0, lambda k: V("string", MODES[k % 3])))
    mode.eu_type, mode.eu_info = "enumerated", list(MODES)
    for i in range(250):
        add("", "Big.Item%03d" % i, "int", i)
    add("Plant", "Tank1.Level", "double", 12.5)
    add("Plant", "Tank1.Temp", "float", 21.5)

    root = Folder("", "", "")
    folders = {("", ""): root}
    for name in ("Access", "Big", "Dynamic", "Plant", "Static"):
        if name == "Plant":
            f = Folder("Plant", "Plant", "")
            tank = Folder("Tank1", "Plant", "Tank1")
            f.children.append(("Tank1", tank))
            folders[("Plant", "Tank1")] = tank
            members = [it for it in items if it.path == "Plant"]
            prefix, target = "Tank1.", tank
        else:
            f = Folder(name, "", name)
            members = [it for it in items if it.path == "" and it.name.startswith(name + ".")]
            prefix, target = name + ".", f
        for it in sorted(members, key=lambda x: x.name):
            target.children.append((it.name[len(prefix):], it))
        folders[(f.path, f.item_name)] = f
        root.children.append((name, f))
    return {(it.path, it.name): it for it in items}, folders


PROPERTY_DESC = collections.OrderedDict([
    ("dataType", "Item Canonical DataType"), ("value", "Item Value"),
    ("quality", "Item Quality"), ("timestamp", "Item Timestamp"),
    ("accessRights", "Item Access Rights"), ("scanRate", "Server Scan Rate"),
    ("euType", "Item EU Type"), ("euInfo", "Item EUInfo"),
    ("engineeringUnits", "EU Units"), ("description", "Item Description"),
    ("highEU", "High EU"), ("lowEU", "Low EU")])
ACCESS_TEXT = {"r": "readable", "w": "writable", "rw": "readWritable"}


def item_properties(item):
    names = ["dataType", "value", "quality", "timestamp", "accessRights", "scanRate", "euType"]
    if item.eu_info is not None:
        names.append("euInfo")
    if item.units is not None:
        names.append("engineeringUnits")
    names.append("description")
    if item.high is not None:
        names += ["highEU", "lowEU"]
    return names


def glob_tokens(pattern):
    """Wildcards of element name filters: * any run, ? one character, # one digit, [..] a set."""
    toks, i = [], 0
    while i < len(pattern):
        c = pattern[i]
        if c == "*":
            if not toks or toks[-1] != "*":
                toks.append("*")
        elif c == "?":
            toks.append(("any",))
        elif c == "#":
            toks.append(("set", "0123456789", False))
        elif c == "[" and "]" in pattern[i + 2:]:
            end = pattern.index("]", i + 2)
            body = pattern[i + 1:end]
            neg = body.startswith("!")
            if neg:
                body = body[1:]
            chars = set()
            j = 0
            while j < len(body):
                if j + 2 < len(body) and body[j + 1] == "-":
                    chars.update(chr(k) for k in range(ord(body[j]), ord(body[j + 2]) + 1))
                    j += 3
                else:
                    chars.add(body[j])
                    j += 1
            toks.append(("set", chars, neg))
            i = end
        else:
            toks.append(("lit", c))
        i += 1
    return toks


def glob_match(toks, s):
    def one(tok, ch):
        if tok[0] == "lit":
            return tok[1] == ch
        if tok[0] == "any":
            return True
        return (ch in tok[1]) != tok[2]

    p = i = 0
    star, mark = -1, 0
    while i < len(s):
        if p < len(toks) and toks[p] != "*" and one(toks[p], s[i]):
            p += 1
            i += 1
        elif p < len(toks) and toks[p] == "*":
            star, mark = p, i
            p += 1
        elif star >= 0:
            p = star + 1
            mark += 1
            i = mark
        else:
            return False
    while p < len(toks) and toks[p] == "*":
        p += 1
    return p == len(toks)


# ---------------------------------------------------------------------------------------------
# Server state and the eight operations.

class Entry:
    __slots__ = ("item", "handle", "path", "name", "req", "deadband", "last_seq", "last_val")

    def __init__(self, item, handle, path, name, req, deadband):
        self.item = item
        self.handle = handle
        self.path = path
        self.name = name
        self.req = req
        self.deadband = deadband
        self.last_seq = None       # nothing delivered yet
        self.last_val = None


class Subscription:
    def __init__(self, handle, ping_ms, entries, now):
        self.handle = handle
        self.ping_ms = ping_ms
        self.entries = entries
        self.touched = now
        self.polling = 0


class XmlDa:
    def __init__(self, clock_offset_s, browse_page):
        self.offset = dt.timedelta(seconds=clock_offset_s)
        self.start_mono = time.monotonic()
        self.start = self.now()
        self.browse_page = browse_page
        self.items, self.folders = build_address_space()
        self.cond = threading.Condition()
        self.subs = {}
        self.sub_counter = 0
        self.continuations = collections.OrderedDict()
        self.stats_lock = threading.Lock()
        self.connections = 0
        self.calls = collections.Counter()

    def now(self):
        return dt.datetime.now(UTC) + self.offset

    # -- items

    def current(self, item, mono=None):
        """(value, timestamp, change count) of an item now."""
        if item.dyn is None:
            v, stamp, seq = item.state
            return v, stamp or self.start, seq
        period, fn = item.dyn
        k = int(((mono if mono is not None else time.monotonic()) - self.start_mono) / period)
        return fn(k), self.start + dt.timedelta(seconds=k * period), k

    def next_change(self, item):
        """Monotonic time of a simulated item's next step; None for items changed only by writes."""
        if item.dyn is None:
            return None
        period = item.dyn[0]
        k = int((time.monotonic() - self.start_mono) / period)
        return self.start_mono + (k + 1) * period

    def prop_value(self, item, name):
        if name == "dataType":
            return V("QName", type_qname(item.type))
        if name in ("value", "quality", "timestamp"):
            if not item.readable:
                raise ItemError("E_WRITEONLY")
            v, stamp, _ = self.current(item)
            if name == "value":
                return v
            return V("string", "good") if name == "quality" else V("dateTime", stamp)
        if name == "accessRights":
            return V("string", ACCESS_TEXT[item.access])
        if name == "scanRate":
            return V("float", float(SCAN_RATE_MS))
        if name == "euType":
            return V("string", item.eu_type)
        if name == "euInfo":
            return V("ArrayOfString", list(item.eu_info))
        if name == "engineeringUnits":
            return V("string", item.units)
        if name == "description":
            return V("string", item.desc)
        if name == "highEU":
            return V("double", item.high)
        if name == "lowEU":
            return V("double", item.low)
        raise ItemError("E_INVALIDPID")

    def properties_xml(self, item, names, with_values, errors):
        out = []
        have = item_properties(item)
        for name in names:
            desc = PROPERTY_DESC.get(name)
            head = "<Properties" + attr("Name", name)
            if desc is not None:
                head += attr("Description", desc)
            try:
                if name not in have:
                    raise ItemError("E_INVALIDPID")
                v = self.prop_value(item, name) if with_values else None
            except ItemError as e:
                errors.add(e.result_id)
                out.append(head + attr("ResultID", e.result_id) + "/>")
                continue
            if v is None:
                out.append(head + "/>")
            else:
                out.append(head + ">" + value_xml(v) + "</Properties>")
        return "".join(out)

    # -- request framing

    def reply_base(self, tag, rcv, handle, locale):
        s = "<" + tag + attr("RcvTime", fmt_dt(rcv)) + attr("ReplyTime", fmt_dt(self.now()))
        if handle is not None:
            s += attr("ClientRequestHandle", handle)
        if locale and locale != "en":
            s += attr("RevisedLocaleID", "en")
        return s + ' ServerState="running"/>'

    @staticmethod
    def options(elem):
        o = child(elem, "Options")
        a = attrs_of(o) if o is not None else {}
        return {
            "handle": a.get("ClientRequestHandle"),
            "locale": a.get("LocaleID"),
            "error_text": parse_bool_attr(a, "ReturnErrorText", True),
            "item_time": parse_bool_attr(a, "ReturnItemTime", False),
        }

    @staticmethod
    def errors_xml(ids, with_text):
        out = []
        for rid in sorted(ids):
            if with_text:
                out.append('<Errors ID="%s"><Text>%s</Text></Errors>'
                           % (rid, esc(ERROR_TEXT.get(rid, rid))))
            else:
                out.append('<Errors ID="%s"/>' % rid)
        return "".join(out)

    @staticmethod
    def item_ref(a, path_default):
        return a.get("ItemPath", path_default) or "", a.get("ItemName", "") or ""

    @staticmethod
    def echo(path, name, handle):
        s = attr("ItemPath", path) + attr("ItemName", name)
        if handle is not None:
            s += attr("ClientItemHandle", handle)
        return s

    # -- operations

    def op_get_status(self, elem, rcv):
        a = attrs_of(elem)
        return ("<GetStatusResponse xmlns=\"%s\">" % DA_NS
                + self.reply_base("GetStatusResult", rcv, a.get("ClientRequestHandle"),
                                  a.get("LocaleID"))
                + "<Status" + attr("StartTime", fmt_dt(self.start)) + ' ProductVersion="1.0.0">'
                + "<StatusInfo>running</StatusInfo>"
                + "<VendorInfo>Vela XML-DA test double</VendorInfo>"
                + "<SupportedLocaleIDs>en</SupportedLocaleIDs>"
                + "<SupportedInterfaceVersions>XML_DA_Version_1_0</SupportedInterfaceVersions>"
                + "</Status></GetStatusResponse>")

    def read_item_xml(self, item, req, with_time, errors, head, mono=None):
        """Value, quality and timestamp of one item as the tail of an Items/ItemValue element
        whose opening tag so far is head (attributes still open)."""
        try:
            if item is None:
                raise ItemError("E_UNKNOWNITEMNAME")
            if not item.readable:
                raise ItemError("E_WRITEONLY")
            v, stamp, _ = self.current(item, mono)
            if req:
                v = convert(v, req)
        except ItemError as e:
            errors.add(e.result_id)
            return head + attr("ResultID", e.result_id) + '><Quality QualityField="bad"/>'
        if with_time:
            head += attr("Timestamp", fmt_dt(stamp))
        return head + ">" + value_xml(v) + '<Quality QualityField="good"/>'

    def op_read(self, elem, rcv):
        o = self.options(elem)
        il = child(elem, "ItemList")
        la = attrs_of(il) if il is not None else {}
        list_path = la.get("ItemPath", "")
        list_req = req_type(la.get("ReqType"))
        errors = set()
        out = []
        for it in (children(il, "Items") if il is not None else []):
            a = attrs_of(it)
            path, name = self.item_ref(a, list_path)
            req = req_type(a.get("ReqType")) or list_req
            item = self.items.get((path, name))
            head = "<Items" + self.echo(path, name, a.get("ClientItemHandle"))
            out.append(self.read_item_xml(item, req, o["item_time"], errors, head) + "</Items>")
        return ('<ReadResponse xmlns="%s">' % DA_NS
                + self.reply_base("ReadResult", rcv, o["handle"], o["locale"])
                + "<RItemList>" + "".join(out) + "</RItemList>"
                + self.errors_xml(errors, o["error_text"]) + "</ReadResponse>")

    def op_write(self, elem, rcv):
        o = self.options(elem)
        return_values = parse_bool_attr(attrs_of(elem), "ReturnValuesOnReply", False)
        il = child(elem, "ItemList")
        la = attrs_of(il) if il is not None else {}
        list_path = la.get("ItemPath", "")
        list_req = req_type(la.get("ReqType"))
        errors = set()
        out = []
        for it in (children(il, "Items") if il is not None else []):
            a = attrs_of(it)
            path, name = self.item_ref(a, list_path)
            req = req_type(a.get("ReqType")) or list_req
            item = self.items.get((path, name))
            head = "<Items" + self.echo(path, name, a.get("ClientItemHandle"))
            try:
                if item is None:
                    raise ItemError("E_UNKNOWNITEMNAME")
                if "w" not in item.access:
                    raise ItemError("E_READONLY")
                ve = child(it, "Value")
                if ve is None:
                    raise ItemError("E_BADTYPE")
                v = convert(value_from_xml(ve), item.type)
                with self.cond:
                    seq = item.state[2] + 1
                    item.state = (v, self.now(), seq)
                    self.cond.notify_all()
            except ItemError as e:
                errors.add(e.result_id)
                out.append(head + attr("ResultID", e.result_id) + "/>")
                continue
            if return_values and item.readable:
                out.append(self.read_item_xml(item, req, o["item_time"], errors, head) + "</Items>")
            else:
                out.append(head + "/>")
        return ('<WriteResponse xmlns="%s">' % DA_NS
                + self.reply_base("WriteResult", rcv, o["handle"], o["locale"])
                + "<RItemList>" + "".join(out) + "</RItemList>"
                + self.errors_xml(errors, o["error_text"]) + "</WriteResponse>")

    @staticmethod
    def revise_rate(ms):
        return max(SCAN_RATE_MS, int(ms))

    def prune(self):
        """Forgets subscriptions whose client stopped polling. Caller holds cond."""
        mono = time.monotonic()
        for h, s in list(self.subs.items()):
            if s.ping_ms > 0 and s.polling == 0 and mono - s.touched > s.ping_ms / 1000.0:
                del self.subs[h]

    def op_subscribe(self, elem, rcv):
        o = self.options(elem)
        ea = attrs_of(elem)
        return_values = parse_bool_attr(ea, "ReturnValuesOnReply", False)
        ping_ms = parse_int_attr(ea, "SubscriptionPingRate", 0)
        il = child(elem, "ItemList")
        la = attrs_of(il) if il is not None else {}
        list_path = la.get("ItemPath", "")
        list_req = req_type(la.get("ReqType"))
        list_deadband = parse_float_attr(la, "Deadband", 0.0)
        list_rate = parse_float_attr(la, "RequestedSamplingRate", 0.0)
        list_revised = self.revise_rate(list_rate)
        errors = set()
        out = []
        entries = []
        mono = time.monotonic()
        for it in (children(il, "Items") if il is not None else []):
            a = attrs_of(it)
            path, name = self.item_ref(a, list_path)
            req = req_type(a.get("ReqType")) or list_req
            deadband = parse_float_attr(a, "Deadband", list_deadband)
            revised = self.revise_rate(parse_float_attr(a, "RequestedSamplingRate", list_rate))
            handle = a.get("ClientItemHandle")
            item = self.items.get((path, name))
            items_head = "<Items"
            if revised != list_revised:
                items_head += attr("RevisedSamplingRate", str(revised))
            head = "<ItemValue" + self.echo(path, name, handle)
            try:
                if item is None:
                    raise ItemError("E_UNKNOWNITEMNAME")
                if not item.readable:
                    raise ItemError("E_WRITEONLY")
                v, stamp, seq = self.current(item, mono)
                if req:
                    v = convert(v, req)
            except ItemError as e:
                errors.add(e.result_id)
                out.append(items_head + ">" + head + attr("ResultID", e.result_id)
                           + '><Quality QualityField="bad"/></ItemValue></Items>')
                continue
            entry = Entry(item, handle, path, name, req, min(max(deadband, 0.0), 100.0))
            entries.append(entry)
            if return_values:
                entry.last_seq, entry.last_val = seq, v
                out.append(items_head + ">" + head + attr("Timestamp", fmt_dt(stamp)) + ">"
                           + value_xml(v) + '<Quality QualityField="good"/></ItemValue></Items>')
            else:
                out.append(items_head + ">" + head + "/></Items>")
        with self.cond:
            self.prune()
            self.sub_counter += 1
            handle = "%d-%s" % (self.sub_counter, secrets.token_hex(4))
            self.subs[handle] = Subscription(handle, max(ping_ms, 0), entries, time.monotonic())
        return ('<SubscribeResponse xmlns="%s"%s>' % (DA_NS, attr("ServerSubHandle", handle))
                + self.reply_base("SubscribeResult", rcv, o["handle"], o["locale"])
                + "<RItemList" + attr("RevisedSamplingRate", str(list_revised)) + ">"
                + "".join(out) + "</RItemList>"
                + self.errors_xml(errors, o["error_text"]) + "</SubscribeResponse>")

    def changed(self, entry, mono):
        """(value, timestamp) when the entry has a change to deliver, else None."""
        item = entry.item
        v, stamp, seq = self.current(item, mono)
        if seq == entry.last_seq:
            return None
        if (entry.deadband > 0 and item.high is not None and entry.last_val is not None
                and item.type == "double"):
            if abs(v.d - entry.last_val.d) <= entry.deadband / 100.0 * (item.high - item.low):
                return None
        return v, stamp, seq

    def op_polled_refresh(self, elem, rcv):
        o = self.options(elem)
        ea = attrs_of(elem)
        hold = ea.get("HoldTime")
        try:
            hold_at = parse_datetime(hold) if hold and hold.strip() else None
        except ItemError:
            raise ClientFault("HoldTime %r is not a dateTime" % hold) from None
        wait_ms = parse_int_attr(ea, "WaitTime", 0)
        return_all = parse_bool_attr(ea, "ReturnAllItems", False)
        handles = [(c.text or "").strip() for c in children(elem, "ServerSubHandles")]
        with self.cond:
            self.prune()
            valid = []
            for h in handles:
                s = self.subs.get(h)
                if s is not None and s not in valid:
                    valid.append(s)
            for s in valid:
                s.polling += 1
                s.touched = time.monotonic()
        results = {}
        try:
            if valid and hold_at is not None:
                delay = (hold_at - self.now()).total_seconds()
                if delay > 0:
                    time.sleep(min(delay, MAX_WAIT_S))
            end = time.monotonic() + min(max(wait_ms, 0) / 1000.0, MAX_WAIT_S)
            with self.cond:
                while valid and not return_all:
                    mono = time.monotonic()
                    if any(self.changed(e, mono) is not None
                           for s in valid if self.subs.get(s.handle) is s for e in s.entries):
                        break
                    if mono >= end:
                        break
                    wake = end
                    for it in {e.item for s in valid for e in s.entries if e.item.dyn}:
                        wake = min(wake, self.next_change(it))
                    self.cond.wait(max(wake - time.monotonic(), 0.001))
                mono = time.monotonic()
                for s in valid:
                    if self.subs.get(s.handle) is not s:
                        continue
                    found = []
                    for e in s.entries:
                        if return_all:
                            v, stamp, seq = self.current(e.item, mono)
                        else:
                            c = self.changed(e, mono)
                            if c is None:
                                continue
                            v, stamp, seq = c
                        e.last_seq, e.last_val = seq, v
                        found.append((e, v, stamp))
                    results[s.handle] = found
        finally:
            with self.cond:
                for s in valid:
                    s.polling -= 1
                    s.touched = time.monotonic()
        errors = set()
        invalid = [h for h in handles if h not in results]
        out = []
        for s in valid:
            found = results.get(s.handle)
            if found is None:
                continue
            parts = []
            for e, v, stamp in found:
                head = ("<Items" + (attr("ClientItemHandle", e.handle) if e.handle is not None else "")
                        + attr("ItemName", e.name) + attr("ItemPath", e.path))
                try:
                    if e.req:
                        v = convert(v, e.req)
                except ItemError as err:
                    errors.add(err.result_id)
                    parts.append(head + attr("ResultID", err.result_id)
                                 + '><Quality QualityField="bad"/></Items>')
                    continue
                parts.append(head + attr("Timestamp", fmt_dt(stamp)) + ">" + value_xml(v)
                             + '<Quality QualityField="good"/></Items>')
            out.append("<RItemList" + attr("SubscriptionHandle", s.handle) + ">"
                       + "".join(parts) + "</RItemList>")
        seen = set()
        bad = []
        for h in invalid:
            if h not in seen:
                seen.add(h)
                bad.append("<InvalidServerSubHandles>%s</InvalidServerSubHandles>" % esc(h))
        return ('<SubscriptionPolledRefreshResponse xmlns="%s">' % DA_NS
                + self.reply_base("SubscriptionPolledRefreshResult", rcv, o["handle"], o["locale"])
                + "".join(bad) + "".join(out)
                + self.errors_xml(errors, o["error_text"])
                + "</SubscriptionPolledRefreshResponse>")

    def op_cancel(self, elem, rcv):
        a = attrs_of(elem)
        h = (a.get("ServerSubHandle") or "").strip()
        with self.cond:
            self.prune()
            sub = self.subs.pop(h, None)
            self.cond.notify_all()
        if sub is None:
            raise ClientFault("E_NOSUBSCRIPTION", detail='<ResultID xmlns="%s">E_NOSUBSCRIPTION'
                              '</ResultID><Text xmlns="%s">%s</Text>'
                              % (DA_NS, DA_NS, esc("no subscription has the handle %r" % h)))
        s = '<SubscriptionCancelResponse xmlns="%s"' % DA_NS
        if a.get("ClientRequestHandle") is not None:
            s += attr("ClientRequestHandle", a["ClientRequestHandle"])
        return s + "/>"

    def property_names(self, elem):
        return [local((c.text or "").strip()) for c in children(elem, "PropertyNames")
                if (c.text or "").strip()]

    def op_browse(self, elem, rcv):
        a = attrs_of(elem)
        handle, locale = a.get("ClientRequestHandle"), a.get("LocaleID")
        error_text = parse_bool_attr(a, "ReturnErrorText", True)
        all_props = parse_bool_attr(a, "ReturnAllProperties", False)
        with_values = parse_bool_attr(a, "ReturnPropertyValues", False)
        max_elems = parse_int_attr(a, "MaxElementsReturned", 0)
        names = self.property_names(elem)
        cp = a.get("ContinuationPoint") or ""
        head = '<BrowseResponse xmlns="%s"' % DA_NS
        base = self.reply_base("BrowseResult", rcv, handle, locale)

        def failure(rid):
            return (head + ">" + base + self.errors_xml({rid}, error_text) + "</BrowseResponse>")

        if cp:
            with self.cond:
                state = self.continuations.get(cp)
            if state is None:
                return failure("E_INVALIDCONTINUATIONPOINT")
            key, kind, name_filter, offset = state
        else:
            key = (a.get("ItemPath", "") or "", a.get("ItemName", "") or "")
            kind = (a.get("BrowseFilter") or "all").strip()
            if kind not in ("all", "branch", "item"):
                raise ClientFault("BrowseFilter %r is not all, branch or item" % kind)
            name_filter = a.get("ElementNameFilter") or ""
            offset = 0
        node = self.folders.get(key)
        if node is None:
            if key not in self.items:
                return failure("E_UNKNOWNITEMNAME")
            elements = []
        else:
            toks = glob_tokens(name_filter) if name_filter else None
            elements = [(n, x) for n, x in node.children
                        if (kind == "all" or (kind == "item") == isinstance(x, Item))
                        and (toks is None or glob_match(toks, n))]
        limit = max_elems if max_elems > 0 else self.browse_page
        page = elements[offset:offset + limit] if limit > 0 else elements[offset:]
        more = offset + len(page) < len(elements)
        if more:
            token = secrets.token_hex(8)
            with self.cond:
                self.continuations[token] = (key, kind, name_filter, offset + len(page))
                while len(self.continuations) > MAX_CONTINUATION_POINTS:
                    self.continuations.popitem(last=False)
            head += attr("ContinuationPoint", token) + ' MoreElements="true"'
        errors = set()
        out = []
        for n, x in page:
            if isinstance(x, Item):
                s = ("<Elements" + attr("Name", n) + attr("ItemPath", x.path)
                     + attr("ItemName", x.name) + ' IsItem="true" HasChildren="false"')
                wanted = item_properties(x) if all_props else names
                props = self.properties_xml(x, wanted, with_values, errors) if wanted else ""
            else:
                s = ("<Elements" + attr("Name", n) + attr("ItemPath", x.path)
                     + attr("ItemName", x.item_name) + ' IsItem="false" HasChildren="true"')
                props = ""
            out.append(s + ">" + props + "</Elements>" if props else s + "/>")
        return (head + ">" + base + "".join(out) + self.errors_xml(errors, error_text)
                + "</BrowseResponse>")

    def op_get_properties(self, elem, rcv):
        a = attrs_of(elem)
        error_text = parse_bool_attr(a, "ReturnErrorText", True)
        all_props = parse_bool_attr(a, "ReturnAllProperties", False)
        with_values = parse_bool_attr(a, "ReturnPropertyValues", False)
        names = self.property_names(elem)
        list_path = a.get("ItemPath", "") or ""
        errors = set()
        out = []
        for ie in children(elem, "ItemIDs"):
            ia = attrs_of(ie)
            path, name = self.item_ref(ia, list_path)
            item = self.items.get((path, name))
            head = "<PropertyLists" + attr("ItemPath", path) + attr("ItemName", name)
            if item is None:
                errors.add("E_UNKNOWNITEMNAME")
                out.append(head + ' ResultID="E_UNKNOWNITEMNAME"/>')
                continue
            wanted = item_properties(item) if all_props else names
            out.append(head + ">" + self.properties_xml(item, wanted, with_values, errors)
                       + "</PropertyLists>")
        return ('<GetPropertiesResponse xmlns="%s">' % DA_NS
                + self.reply_base("GetPropertiesResult", rcv, a.get("ClientRequestHandle"),
                                  a.get("LocaleID"))
                + "".join(out) + self.errors_xml(errors, error_text) + "</GetPropertiesResponse>")

    OPERATIONS = {
        "GetStatus": op_get_status, "Read": op_read, "Write": op_write,
        "Subscribe": op_subscribe, "SubscriptionPolledRefresh": op_polled_refresh,
        "SubscriptionCancel": op_cancel, "Browse": op_browse, "GetProperties": op_get_properties,
    }

    def call(self, body):
        """(HTTP status, reply envelope) for a SOAP request body."""
        rcv = self.now()
        try:
            if b"<!DOCTYPE" in body or b"<!doctype" in body:
                raise ClientFault("document type declarations are not allowed")
            try:
                root = ET.fromstring(body)
            except ET.ParseError as e:
                raise ClientFault("the request is not well-formed XML: %s" % e) from None
            except Exception as e:   # odd encodings and such: still the client's fault
                raise ClientFault("the request cannot be parsed: %s" % e) from None
            if local(root.tag) != "Envelope":
                raise ClientFault("the request is not a SOAP envelope")
            soap_body = child(root, "Body")
            method = None
            if soap_body is not None:
                method = next((c for c in soap_body if isinstance(c.tag, str)), None)
            if method is None:
                raise ClientFault("the SOAP body holds no request")
            name = local(method.tag)
            op = self.OPERATIONS.get(name)
            if op is None:
                raise ClientFault("unknown method %s" % name)
            with self.stats_lock:
                self.calls[name] += 1
            return 200, ENVELOPE_HEAD + op(self, method, rcv) + ENVELOPE_TAIL
        except ClientFault as f:
            return 500, fault_envelope(f.code, f.text, f.detail)
        except Exception as e:       # a bug here must not take the connection down with it
            traceback.print_exc(file=sys.stderr)
            return 500, fault_envelope("soap:Server", "internal error: %s" % e)

    def stats(self):
        with self.cond:
            self.prune()
            nsubs = len(self.subs)
        with self.stats_lock:
            return {"connections": self.connections, "calls": dict(self.calls),
                    "subscriptions": nsubs}

    def forget_subscriptions(self):
        with self.cond:
            n = len(self.subs)
            self.subs.clear()
            self.cond.notify_all()
        return n

    def reset_stats(self):
        with self.stats_lock:
            self.connections = 0
            self.calls.clear()


def fault_envelope(code, text, detail=None):
    return (ENVELOPE_HEAD + "<soap:Fault><faultcode>%s</faultcode><faultstring>%s</faultstring>"
            % (esc(code), esc(text))
            + ("<detail>%s</detail>" % detail if detail else "")
            + "</soap:Fault>" + ENVELOPE_TAIL)


# ---------------------------------------------------------------------------------------------
# HTTP.

class BodyError(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VelaXmlDaTestDouble/1.0"
    timeout = 300            # idle keep-alive connections end eventually

    def version_string(self):
        return self.server_version

    def setup(self):
        super().setup()
        try:
            # header and body go out in separate writes; Nagle would hold the body back
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    @property
    def da(self):
        return self.server.da

    def reply(self, status, body=b"", ctype="text/plain; charset=utf-8", headers=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        if body or status not in (401, 404):
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            out = bytearray()
            while True:
                line = self.rfile.readline(1024)
                try:
                    size = int(line.split(b";")[0].strip(), 16)
                except ValueError:
                    raise BodyError(400, "bad chunk size") from None
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                if size < 0 or len(out) + size > MAX_BODY:
                    raise BodyError(413, "request body too large")
                chunk = self.rfile.read(size)
                if len(chunk) < size:
                    raise BodyError(400, "request body cut short")
                out += chunk
                self.rfile.readline(16)
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        try:
            n = int(length)
        except ValueError:
            raise BodyError(400, "bad Content-Length") from None
        if n < 0 or n > MAX_BODY:
            raise BodyError(413, "request body too large")
        body = self.rfile.read(n)
        if len(body) < n:
            raise BodyError(400, "request body cut short")
        return body

    def authorized(self):
        user = self.server.user
        if user is None:
            return True
        given = self.headers.get("Authorization", "")
        if not given.lower().startswith("basic "):
            return False
        try:
            text = base64.b64decode(given[6:].strip(), validate=True).decode("utf-8")
        except (binascii.Error, ValueError, UnicodeDecodeError):
            return False
        expected = "%s:%s" % (user, self.server.password)
        return hmac.compare_digest(text.encode("utf-8"), expected.encode("utf-8"))

    def soap(self, body):
        if not self.authorized():
            self.reply(401, b"", headers=[("WWW-Authenticate", 'Basic realm="xmlda"')])
            return
        status, envelope = self.da.call(body)
        self.reply(status, envelope, "text/xml; charset=utf-8")

    def control(self, path):
        if path == "/control/stats":
            self.reply(200, json.dumps(self.da.stats()), "application/json")
        elif path == "/control/forget-subscriptions":
            self.reply(200, json.dumps({"forgotten": self.da.forget_subscriptions()}),
                       "application/json")
        elif path == "/control/reset-stats":
            self.da.reset_stats()
            self.reply(200, json.dumps({"reset": True}), "application/json")
        else:
            self.reply(404, "no such control path\n")

    def do_GET(self):
        try:
            path = urllib.parse.urlsplit(self.path).path
            if path.startswith("/control/"):
                self.control(path)
            else:
                self.reply(405, "the XML-DA endpoint takes POST\n", headers=[("Allow", "POST")])
        except (ConnectionError, socket.timeout, ssl.SSLError):
            self.close_connection = True

    def do_POST(self):
        try:
            self.post()
        except (ConnectionError, socket.timeout, ssl.SSLError):
            self.close_connection = True

    def post(self):
        path = urllib.parse.urlsplit(self.path).path
        try:
            body = self.read_body()
        except BodyError as e:
            self.close_connection = True
            self.reply(e.status, e.text + "\n")
            return
        if path.startswith("/control/"):
            self.control(path)
        elif path == "/status/401":
            self.reply(401, b"", headers=[("WWW-Authenticate", 'Basic realm="xmlda"')])
        elif path == "/status/404":
            self.reply(404, b"")
        elif path == "/status/500-fault":
            self.reply(500, fault_envelope("soap:Server", "test fault"), "text/xml; charset=utf-8")
        elif path == "/garbage":
            self.reply(200, "this is not xml", "text/xml; charset=utf-8")
        elif path == "/close":
            self.close_connection = True     # no answer at all: the socket just closes
        elif path == "/echo-headers":
            lines = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
            self.reply(200, lines)
        elif path.startswith("/slow/"):
            ms = path[len("/slow/"):].strip("/")
            if not ms.isdigit() or len(ms) > 9:
                self.reply(400, "/slow/ takes milliseconds\n")
                return
            time.sleep(min(int(ms) / 1000.0, MAX_WAIT_S))
            self.soap(body)
        else:
            self.soap(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, port, da, tls=None, user=None, password=None, verbose=False):
        self.da = da
        self.tls = tls
        self.user = user
        self.password = password
        self.verbose = verbose
        super().__init__(("127.0.0.1", port), Handler)

    def server_bind(self):
        # HTTPServer's own bind looks the host name up, which can stall without a resolver
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def process_request(self, request, client_address):
        with self.da.stats_lock:
            self.da.connections += 1
        super().process_request(request, client_address)

    def finish_request(self, request, client_address):
        if self.tls is None:
            super().finish_request(request, client_address)
            return
        # the handshake runs on the connection's thread so a silent client blocks no one else
        request.settimeout(10)
        try:
            conn = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def make_tls_context(workdir, cert_out):
    key = os.path.join(workdir, "key.pem")
    cert = os.path.join(workdir, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if cert_out:
        shutil.copyfile(cert, cert_out)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


def main(argv=None):
    p = argparse.ArgumentParser(description="OPC XML-DA 1.0 test double on 127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--https", action="store_true", help="TLS with a fresh self-signed certificate")
    p.add_argument("--cert-out", help="with --https: also write the certificate (PEM) here")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--browse-page", type=int, default=0,
                   help="elements per Browse reply when the request sets no limit (0: all)")
    p.add_argument("--clock-offset-s", type=float, default=0.0,
                   help="the server clock runs this many seconds ahead of the machine's")
    p.add_argument("--verbose", action="store_true", help="log requests to stderr")
    args = p.parse_args(argv)
    if (args.user is None) != (args.password is None):
        p.error("--user and --password go together")

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    workdir = None
    try:
        tls = None
        if args.https:
            workdir = tempfile.mkdtemp(prefix="xmlda-test-server-")
            try:
                tls = make_tls_context(workdir, args.cert_out)
            except subprocess.CalledProcessError as e:
                sys.stderr.write("openssl failed: %s\n" % e.stderr.decode(errors="replace"))
                return 1
            except OSError as e:
                sys.stderr.write("cannot run openssl: %s\n" % e)
                return 1
        da = XmlDa(args.clock_offset_s, max(args.browse_page, 0))
        server = Server(args.port, da, tls, args.user, args.password, args.verbose)
        thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                                  daemon=True)
        thread.start()
        print("READY %d" % server.server_address[1], flush=True)
        while not stop.wait(0.2):
            pass
        server.shutdown()
        server.server_close()
        return 0
    finally:
        if workdir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
