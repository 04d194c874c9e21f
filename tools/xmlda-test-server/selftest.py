#!/usr/bin/env python3
"""Quick self-check of the XML-DA test double: starts it, sends SOAP requests over real HTTP(S)
and checks the replies. Runs in a few seconds; exit code 0 when every check passed."""

import base64
import datetime as dt
import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "xmlda_test_server.py")
DA = "http://opcfoundation.org/webservices/XMLDA/1.0/"
SOAP = "http://schemas.xmlsoap.org/soap/envelope/"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
Q = "{%s}" % DA
XSI_TYPE = "{%s}type" % XSI

passed = 0
failed = 0


def check(cond, what):
    global passed, failed
    if cond:
        passed += 1
    else:
        failed += 1
        print("FAIL:", what)


class Running:
    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, SERVER, "--port", "0", *args],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY "):
            raise SystemExit("server did not start: %r" % line)
        self.port = int(line.split()[1])

    def stop(self):
        self.proc.terminate()
        try:
            return self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return None


def envelope(body):
    return ('<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="%s" xmlns:xsi="%s" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema"><soap:Body>%s</soap:Body></soap:Envelope>'
            % (SOAP, XSI, body)).encode("utf-8")


class Client:
    def __init__(self, port, tls=None, auth=None):
        if tls:
            self.conn = http.client.HTTPSConnection("127.0.0.1", port, context=tls, timeout=20)
        else:
            self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
        self.auth = auth

    def raw(self, path, body=b"", method="POST", headers=None):
        h = {"Content-Type": "text/xml; charset=utf-8"}
        if self.auth:
            h["Authorization"] = "Basic " + base64.b64encode(self.auth.encode()).decode()
        h.update(headers or {})
        self.conn.request(method, path, body=body, headers=h)
        r = self.conn.getresponse()
        return r.status, r.read(), r

    def call(self, method, inner, attrs="", path="/xmlda"):
        body = envelope('<%s xmlns="%s" %s>%s</%s>' % (method, DA, attrs, inner, method))
        status, data, _ = self.raw(path, body, headers={"SOAPAction": '"%s%s"' % (DA, method)})
        root = ET.fromstring(data)
        return status, root.find("{%s}Body" % SOAP)[0]


def items_of(resp):
    return resp.findall("%sRItemList/%sItems" % (Q, Q))


def value_text(e):
    v = e.find(Q + "Value")
    return None if v is None else (v.get(XSI_TYPE), v.text, [(c.get(XSI_TYPE), c.text) for c in v])


def read(c, names, opts='ReturnItemTime="true"'):
    inner = "<Options %s/><ItemList>%s</ItemList>" % (
        opts, "".join('<Items ItemName="%s" ClientItemHandle="h%d"%s/>'
                      % (n[0], i, ' ReqType="%s"' % n[1] if n[1] else "")
                      for i, n in enumerate(names)))
    status, resp = c.call("Read", inner)
    return status, resp


def test_plain():
    s = Running("--browse-page", "100", "--clock-offset-s", "3600")
    try:
        c = Client(s.port)
        # GetStatus, clock offset
        status, r = c.call("GetStatus", "", 'LocaleID="de-DE" ClientRequestHandle="42"')
        res = r.find(Q + "GetStatusResult")
        check(status == 200 and res.get("ClientRequestHandle") == "42", "GetStatus echo")
        check(res.get("RevisedLocaleID") == "en" and res.get("ServerState") == "running",
              "GetStatus locale/state")
        rcv = dt.datetime.strptime(res.get("RcvTime"), "%Y-%m-%dT%H:%M:%S.%fZ")
        skew = (rcv - dt.datetime.utcnow()).total_seconds()
        check(3590 < skew < 3610, "clock offset applied (%s)" % skew)
        check(r.find(Q + "Status/" + Q + "VendorInfo").text == "Vela XML-DA test double",
              "VendorInfo")

        # Read of every static type
        status, r = read(c, [("Static.Short", None), ("Static.String", None),
                             ("Static.ArrayOfAnyType", None), ("Nope", None),
                             ("Access.WriteOnly", None), ("Static.Float", "xsd:double"),
                             ("Static.String", "xsd:int"), ("Static.UnsignedLong", None),
                             ("Static.DateTime", None), ("Static.ArrayOfString", None)])
        its = items_of(r)
        check(len(its) == 10, "Read item count")
        check(value_text(its[0])[:2] == ("xsd:short", "7") and its[0].get("ClientItemHandle") == "h0",
              "Read short")
        check(value_text(its[1])[1] == 'Gr\u00fc\u00dfe <&> "x"', "Read string")
        check(value_text(its[2])[2] == [("xsd:int", "1"), ("xsd:string", "two"), ("xsd:double", "3.5")],
              "Read ArrayOfAnyType")
        check(its[3].get("ResultID") == "E_UNKNOWNITEMNAME" and its[3].find(Q + "Value") is None,
              "Read unknown")
        check(its[4].get("ResultID") == "E_WRITEONLY", "Read write-only")
        check(value_text(its[5])[:2] == ("xsd:double", "1.5"), "Read ReqType")
        check(its[6].get("ResultID") == "E_BADTYPE", "Read bad ReqType")
        check(value_text(its[7])[1] == "18000000000000000000", "Read unsignedLong")
        check(value_text(its[8])[1] == "2024-05-01T08:00:00.000Z", "Read dateTime")
        check(value_text(its[9])[:1] == ("ArrayOfString",) and
              [t for _, t in value_text(its[9])[2]] == ["a", "b c"], "Read ArrayOfString")
        check(its[0].get("Timestamp") is not None, "Read timestamp when asked")
        ids = sorted(e.get("ID") for e in r.findall(Q + "Errors"))
        check(ids == ["E_BADTYPE", "E_UNKNOWNITEMNAME", "E_WRITEONLY"], "Read Errors %s" % ids)
        _, r = read(c, [("Static.Short", None), ("Nope", None)], 'ReturnErrorText="false"')
        check(items_of(r)[0].get("Timestamp") is None, "Read no timestamp unless asked")
        check(r.find(Q + "Errors/" + Q + "Text") is None, "Read no error text unless asked")

        # Write
        inner = ('<Options ReturnItemTime="true"/><ItemList>'
                 '<Items ItemName="Static.Int" ClientItemHandle="a"><Value xsi:type="xsd:string">77</Value></Items>'
                 '<Items ItemName="Access.ReadOnly"><Value xsi:type="xsd:int">1</Value></Items>'
                 '<Items ItemName="Static.Short"><Value xsi:type="xsd:int">70000</Value></Items>'
                 '<Items ItemName="Static.Double"><Value xsi:type="xsd:string">abc</Value></Items>'
                 '<Items ItemName="Access.WriteOnly"><Value xsi:type="xsd:int">5</Value></Items>'
                 '<Items ItemName="Static.ArrayOfDouble"><Value xsi:type="ArrayOfInt"><int>4</int><int>5</int></Value></Items>'
                 '<Items ItemName="Zzz"><Value xsi:type="xsd:int">5</Value></Items>'
                 '</ItemList>')
        status, r = c.call("Write", inner, 'ReturnValuesOnReply="true"')
        its = items_of(r)
        check(status == 200 and value_text(its[0])[:2] == ("xsd:int", "77"), "Write and reply value")
        check([i.get("ResultID") for i in its[1:]] ==
              ["E_READONLY", "E_RANGE", "E_BADTYPE", None, None, "E_UNKNOWNITEMNAME"],
              "Write results %s" % [i.get("ResultID") for i in its])
        check(its[4].find(Q + "Value") is None, "Write-only gives no value back")
        _, r = read(c, [("Static.Int", None), ("Static.ArrayOfDouble", None)])
        check(value_text(items_of(r)[0])[1] == "77", "written value stays")
        check([t for _, t in value_text(items_of(r)[1])[2]] == ["4.0", "5.0"], "array write converted")

        # Browse
        _, r = c.call("Browse", "", 'ClientRequestHandle="b"')
        els = r.findall(Q + "Elements")
        check([e.get("Name") for e in els] == ["Access", "Big", "Dynamic", "Plant", "Static"],
              "Browse root")
        check(els[3].get("ItemPath") == "Plant" and els[3].get("ItemName") == "" and
              els[4].get("ItemName") == "Static", "Browse folder ids")
        _, r = c.call("Browse", "<PropertyNames>dataType</PropertyNames>",
                      'ItemName="Static" ReturnPropertyValues="true"')
        els = r.findall(Q + "Elements")
        check(els[0].get("Name") == "ArrayOfAnyType" and els[0].get("IsItem") == "true", "Browse Static")
        dbl = [e for e in els if e.get("Name") == "Double"][0]
        check(value_text(dbl.find(Q + "Properties"))[:2] == ("xsd:QName", "xsd:double"),
              "Browse property value")
        names = []
        cp = None
        pages = 0
        while True:
            attrs = 'ItemName="Big"' + (' ContinuationPoint="%s"' % cp if cp else "")
            _, r = c.call("Browse", "", attrs)
            pages += 1
            names += [e.get("ItemName") for e in r.findall(Q + "Elements")]
            cp = r.get("ContinuationPoint")
            if not cp:
                break
        check(pages == 3 and len(names) == 250 and names[-1] == "Big.Item249", "Browse paging")
        _, r = c.call("Browse", "", 'ItemName="Big" MaxElementsReturned="7"')
        check(len(r.findall(Q + "Elements")) == 7 and r.get("MoreElements") == "true",
              "Browse MaxElementsReturned")
        _, r = c.call("Browse", "", 'ContinuationPoint="bogus"')
        check(r.find(Q + "Errors").get("ID") == "E_INVALIDCONTINUATIONPOINT", "bad continuation")
        _, r = c.call("Browse", "", 'ItemName="Static" ElementNameFilter="Array*Int" BrowseFilter="item"')
        check([e.get("Name") for e in r.findall(Q + "Elements")] == ["ArrayOfInt"], "Browse filter")
        _, r = c.call("Browse", "", 'ItemPath="Plant" ItemName="Tank1"')
        check([(e.get("ItemPath"), e.get("ItemName")) for e in r.findall(Q + "Elements")] ==
              [("Plant", "Tank1.Level"), ("Plant", "Tank1.Temp")], "Browse path folder")
        _, r = c.call("Browse", "", 'ItemName="NoSuch"')
        check(r.find(Q + "Errors").get("ID") == "E_UNKNOWNITEMNAME", "Browse unknown")

        # GetProperties
        _, r = c.call("GetProperties",
                      '<ItemIDs ItemName="Dynamic.Ramp"/><ItemIDs ItemName="Nope"/>'
                      '<PropertyNames>highEU</PropertyNames><PropertyNames>euType</PropertyNames>'
                      '<PropertyNames>bogus</PropertyNames>', 'ReturnPropertyValues="true"')
        pls = r.findall(Q + "PropertyLists")
        props = pls[0].findall(Q + "Properties")
        check([(p.get("Name"), value_text(p) and value_text(p)[1], p.get("ResultID")) for p in props] ==
              [("highEU", "100.0", None), ("euType", "analog", None), ("bogus", None, "E_INVALIDPID")],
              "GetProperties")
        check(pls[1].get("ResultID") == "E_UNKNOWNITEMNAME", "GetProperties unknown item")
        _, r = c.call("GetProperties", '<ItemIDs ItemName="Dynamic.Mode"/>',
                      'ReturnAllProperties="true" ReturnPropertyValues="true"')
        props = {p.get("Name"): value_text(p) for p in r.findall("%sPropertyLists/%sProperties" % (Q, Q))}
        check(props["euInfo"][0] == "ArrayOfString" and props["accessRights"][1] == "readable",
              "GetProperties all")

        # Subscriptions
        sub_inner = ('<Options/><ItemList RequestedSamplingRate="50">'
                     '<Items ItemName="Static.Double" ClientItemHandle="d"/>'
                     '<Items ItemName="Dynamic.Slow" ClientItemHandle="s"/>'
                     '<Items ItemName="Nope" ClientItemHandle="n"/></ItemList>')
        _, r = c.call("Subscribe", sub_inner, 'ReturnValuesOnReply="true" SubscriptionPingRate="0"')
        h = r.get("ServerSubHandle")
        ivs = r.findall("%sRItemList/%sItems/%sItemValue" % (Q, Q, Q))
        check(h and len(ivs) == 3 and ivs[2].get("ResultID") == "E_UNKNOWNITEMNAME", "Subscribe")
        check(r.find(Q + "RItemList").get("RevisedSamplingRate") == "100", "revised rate")

        def poll(handles, attrs=""):
            inner = "<Options/>" + "".join("<ServerSubHandles>%s</ServerSubHandles>" % x for x in handles)
            t0 = time.monotonic()
            _, resp = c.call("SubscriptionPolledRefresh", inner, attrs)
            return resp, time.monotonic() - t0

        def writer():
            time.sleep(0.3)
            w = Client(s.port)
            w.call("Write", '<ItemList><Items ItemName="Static.Double"><Value xsi:type="xsd:double">'
                            '9.5</Value></Items></ItemList>')

        threading.Thread(target=writer).start()
        r, took = poll([h], 'WaitTime="5000"')
        got = [(i.get("ClientItemHandle"), value_text(i)[1]) for i in r.findall("%sRItemList/%sItems" % (Q, Q))]
        check(("d", "9.5") in got and took < 1.2, "poll wakes on write (%.2fs, %s)" % (took, got))
        r, took = poll([h, "nosuch"], 'WaitTime="300"')
        check(r.find(Q + "InvalidServerSubHandles").text == "nosuch", "invalid handle reported")
        hold = (dt.datetime.now(dt.timezone.utc) + dt.timedelta(seconds=3600.4)).strftime(
            "%Y-%m-%dT%H:%M:%S.%fZ")
        r, took = poll([h], 'HoldTime="%s" ReturnAllItems="true"' % hold)
        check(0.3 < took < 1.0 and len(r.findall("%sRItemList/%sItems" % (Q, Q))) == 2,
              "HoldTime on server clock, ReturnAllItems (%.2fs)" % took)
        status, r = c.call("SubscriptionCancel", "", 'ServerSubHandle="%s" ClientRequestHandle="x"' % h)
        check(status == 200 and r.get("ClientRequestHandle") == "x", "cancel")
        status, r = c.call("SubscriptionCancel", "", 'ServerSubHandle="%s"' % h)
        check(status == 500 and r.find("faultstring").text.startswith("E_NOSUBSCRIPTION"), "cancel twice")

        # ping rate expiry, forget-subscriptions
        _, r = c.call("Subscribe", sub_inner, 'SubscriptionPingRate="200"')
        h2 = r.get("ServerSubHandle")
        time.sleep(0.4)
        r, _ = poll([h2])
        check(r.find(Q + "InvalidServerSubHandles") is not None, "ping rate expiry")
        _, r = c.call("Subscribe", sub_inner)
        h3 = r.get("ServerSubHandle")
        r, _ = poll([h3])
        check(len(r.findall("%sRItemList/%sItems" % (Q, Q))) == 2, "first poll without reply values")
        status, data, _ = c.raw("/control/forget-subscriptions", method="GET")
        check(json.loads(data)["forgotten"] == 1, "forget-subscriptions")

        # 10,000 changed items in one poll
        many = "".join('<Items ItemName="Big.Item%03d" ClientItemHandle="%d"/>' % (i % 250, i)
                       for i in range(10000))
        _, r = c.call("Subscribe", "<ItemList>%s</ItemList>" % many)
        h4 = r.get("ServerSubHandle")
        r, took = poll([h4])
        n = len(r.findall("%sRItemList/%sItems" % (Q, Q)))
        check(n == 10000, "10,000 items polled")
        print("poll of %d changed items: %.3f s" % (n, took))

        # control and fault paths
        status, data, resp = c.raw("/echo-headers", b"x", headers={"SOAPAction": '"q"'})
        check(status == 200 and b'SOAPAction: "q"' in data, "echo-headers")
        status, data, resp = c.raw("/status/401", b"x")
        check(status == 401 and data == b"", "status/401")
        status, data, _ = c.raw("/status/404", b"x")
        check(status == 404, "status/404")
        status, data, _ = c.raw("/status/500-fault", b"x")
        check(status == 500 and b"test fault" in data, "status/500-fault")
        status, data, _ = c.raw("/garbage", b"x")
        check(status == 200 and data == b"this is not xml", "garbage")
        t0 = time.monotonic()
        status, r = c.call("GetStatus", "", path="/slow/300")
        check(status == 200 and time.monotonic() - t0 >= 0.3, "slow")
        status, data, _ = c.raw("/xmlda", b"<nope")
        check(status == 500 and b"soap:Client" in data, "unparsable request")
        status, data, _ = c.raw("/control/stats", method="GET")
        st = json.loads(data)
        # one keep-alive connection of ours plus the writer's
        check(st["connections"] == 2 and st["calls"]["Read"] == 3 and st["subscriptions"] == 1,
              "stats %s" % st)
        try:
            c.raw("/close", b"x")
            check(False, "close gives no answer")
        except (http.client.HTTPException, ConnectionError):
            check(True, "close")
        c.conn.close()
    finally:
        check(s.stop() == 0, "clean exit on SIGTERM")


def test_https():
    with tempfile.TemporaryDirectory() as tmp:
        ca = os.path.join(tmp, "ca.pem")
        s = Running("--https", "--user", "operator", "--password", "s3cret", "--cert-out", ca)
        try:
            tls = ssl.create_default_context(cafile=ca)
            c = Client(s.port, tls, "operator:s3cret")
            status, r = c.call("GetStatus", "")
            check(status == 200 and r.tag == Q + "GetStatusResponse", "https with auth")
            bad = Client(s.port, tls, "operator:wrong")
            status, _, resp = bad.raw("/xmlda", envelope("<GetStatus/>"))
            check(status == 401 and resp.getheader("WWW-Authenticate") == 'Basic realm="xmlda"',
                  "wrong password")
        finally:
            check(s.stop() == 0, "https clean exit")


if __name__ == "__main__":
    t0 = time.monotonic()
    test_plain()
    test_https()
    print("selftest took %.1f s" % (time.monotonic() - t0))
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)
