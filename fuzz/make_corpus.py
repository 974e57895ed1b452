#!/usr/bin/env python3
"""Writes the seed corpora into corpus/<target>/ beside this script: a handful
of well-formed and edge inputs per fuzz target, in the input format its
source file describes. Run it again after changing a format; it rewrites its
own files and leaves any other file there (a regression input) alone."""

import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent / "corpus"

# Selectors of fuzz_dec_plain and fuzz_round_trip.
EV_TR, IND_HDR, IND_MSG, CTRL_HDR, CTRL_MSG = range(5)
NO_REASON = 0x80


def u32(v):
    return struct.pack("<I", v)


def bearer(i, reserved=b"\xab\xcd"):
    """A 128-byte record: 31 distinct uint32 fields, mode, rbid, reserved."""
    fields = b"".join(u32(0x01000000 * (i + 1) + 0x010101 * k) for k in range(31))
    return fields + bytes([0x40 + i, 0x80 + i]) + reserved


def ind_msg(n, tstamp=1797848040368, count=None):
    body = b"".join(bearer(i) for i in range(n))
    return u32(n if count is None else count) + body + struct.pack("<q", tstamp)


def ctrl_msg(action, text, tail=b""):
    field = (text + b"\0" + tail).ljust(2000, b"\0")[:2000]
    return u32(action) + field


UNTERMINATED = u32(7) + b"x" * 2000
LONGEST_TEXT = ctrl_msg(7, b"x" * 1999)

decoder_inputs = {
    "ev_tr_10": bytes([EV_TR]) + u32(10),
    "ev_tr_extra": bytes([EV_TR]) + u32(10) + b"\x77\x88",
    "ev_tr_3": bytes([EV_TR | NO_REASON]) + b"\x0a\0\0",
    "ev_tr_max": bytes([EV_TR]) + u32(0xFFFFFFFF),
    "ind_hdr_4": bytes([IND_HDR]) + u32(0),
    "ind_hdr_5": bytes([IND_HDR]) + u32(1) + b"\0",
    "ind_msg_0": bytes([IND_MSG]) + ind_msg(0, tstamp=1),
    "ind_msg_1": bytes([IND_MSG]) + ind_msg(1),
    "ind_msg_3_negative": bytes([IND_MSG]) + ind_msg(3, tstamp=-42),
    "ind_msg_8": bytes([IND_MSG | NO_REASON]) + bytes(8),
    "ind_msg_11": bytes([IND_MSG]) + bytes(11),
    "ind_msg_12_n1": bytes([IND_MSG]) + u32(1) + bytes(8),
    "ind_msg_141_n1": bytes([IND_MSG]) + ind_msg(1) + b"\0",
    "ind_msg_forged_n": bytes([IND_MSG]) + ind_msg(1, count=0xFFFFFFFF),
    "ctrl_hdr_4": bytes([CTRL_HDR]) + u32(9),
    "ctrl_hdr_3": bytes([CTRL_HDR]) + b"\x09\0\0",
    "ctrl_msg_abc": bytes([CTRL_MSG]) + ctrl_msg(7, b"abc", b"after the terminator"),
    "ctrl_msg_unterminated": bytes([CTRL_MSG]) + UNTERMINATED,
    "ctrl_msg_2003": bytes([CTRL_MSG | NO_REASON]) + ctrl_msg(7, b"abc")[:2003],
    "ctrl_msg_2005": bytes([CTRL_MSG]) + ctrl_msg(7, b"abc") + b"\0",
}

round_trip_inputs = {
    "ev_tr_10": bytes([EV_TR]) + u32(10),
    "ev_tr_extra": bytes([EV_TR]) + u32(5) + b"\x01\x02\x03",
    "ind_hdr": bytes([IND_HDR]) + u32(0xDEADBEEF),
    "ind_msg_0": bytes([IND_MSG]) + ind_msg(0, tstamp=1),
    "ind_msg_1": bytes([IND_MSG]) + ind_msg(1),
    "ind_msg_3": bytes([IND_MSG]) + ind_msg(3, tstamp=-1),
    "ctrl_hdr": bytes([CTRL_HDR]) + u32(9),
    "ctrl_msg_abc": bytes([CTRL_MSG]) + ctrl_msg(7, b"abc", b"garbage that travels"),
    "ctrl_msg_unterminated": bytes([CTRL_MSG]) + UNTERMINATED,
}


def indication(hdr, msg, cpid=b""):
    return bytes([len(hdr), len(cpid)]) + hdr + cpid + msg


ric_indication_inputs = {
    "n0": indication(u32(0), ind_msg(0, tstamp=1)),
    "n1": indication(u32(0), ind_msg(1)),
    "n3": indication(u32(7), ind_msg(3, tstamp=-42)),
    # Above libFuzzer's default size limit of 4096 bytes, so that the limit
    # is raised to what a real RAN node with many bearers sends.
    "n40": indication(u32(0), ind_msg(40)),
    "hdr_3": indication(b"\0\0\0", ind_msg(1)),
    "hdr_5": indication(bytes(5), ind_msg(0)),
    "cpid": indication(u32(0), ind_msg(1), cpid=u32(5)),
    "msg_layout": indication(u32(0), ind_msg(2)[:-1]),
    "msg_short": indication(u32(0), bytes(8)),
    "forged_n": indication(u32(0), ind_msg(1, count=0xFFFFFFFF)),
}


def control(hdr, msg):
    return bytes([len(hdr)]) + hdr + msg


agent_face_inputs = {
    # The whole input is also the event trigger: these give 4, 10, 0 and a
    # trigger of 3 bytes.
    "et_4": u32(4),
    "et_10_extra": u32(10) + b"\x77",
    "et_0": u32(0),
    "et_3": b"\x0a\0\0",
    "ctrl_abc": control(u32(9), ctrl_msg(7, b"abc", b"not passed to the RAN")),
    "ctrl_empty_text": control(u32(0), ctrl_msg(1, b"")),
    "ctrl_longest_text": control(u32(0), LONGEST_TEXT),
    "ctrl_unterminated": control(u32(0), UNTERMINATED),
    "ctrl_hdr_3": control(b"\x09\0\0", ctrl_msg(7, b"abc")),
    "ctrl_msg_2003": control(u32(0), ctrl_msg(7, b"abc")[:2003]),
}

ric_subscription_inputs = {
    "1_ms": b"1_ms",
    "2_ms": b"2_ms",
    "5_ms": b"5_ms",
    "10_ms": b"10_ms",
    "10_ms_nul_tail": b"10_ms\0junk",
    "10_ms_blank": b"10_ms ",
    "1_MS": b"1_MS",
    "3_ms": b"3_ms",
    "empty": b"",
    "long": b"10_ms" * 20,
}

# fuzz_e2_connection: a selector (bit 0: set up, bit 1: message transport),
# then pieces: a length byte n (bit 7: a message ends here) and 2*(n&0x7f)+1
# bytes.
def pieces(stream, step=7, eom_last=False):
    out = b""
    while stream:
        n = min(step, (len(stream) - 1) // 2) if len(stream) > 1 else 0
        take = 2 * n + 1
        piece, stream = stream[:take], stream[take:]
        out += bytes([n | (0x80 if eom_last and not stream else 0)]) + piece
    return out


def prefixed(pdu):
    return struct.pack(">I", len(pdu)) + pdu


PDU = bytes(range(1, 120))
e2_connection_inputs = {
    "three_pdus": b"\x01" + pieces(prefixed(PDU) + prefixed(b"\x00\x01") + prefixed(PDU * 3)),
    "above_setup_cap": b"\x00" + pieces(prefixed(PDU * 3)),
    "zero_length": b"\x01" + pieces(prefixed(b"ab") + b"\0\0\0\0" + b"x" * 5),
    "oversize": b"\x01" + pieces(b"\x7f\xff\xff\xff" + b"y" * 9),
    "truncated": b"\x01" + pieces(prefixed(PDU)[:-3]),
    "message": b"\x03" + pieces(PDU, eom_last=True),
    "garbage": b"\x01" + pieces(b"GET / HTTP/1.1\r\n\r\n"),
}

CORPORA = {
    "dec_plain": decoder_inputs,
    "round_trip": round_trip_inputs,
    "ric_indication": ric_indication_inputs,
    "agent_face": agent_face_inputs,
    "ric_subscription": ric_subscription_inputs,
    "e2_connection": e2_connection_inputs,
}


# E2AP PDUs (fuzz_e2ap): the worked encodings in their v03.01 form, v1 forms
# the decoder must refuse precisely, and indications whose message needs
# fragments at every open-type level.
def h(text):
    return bytes.fromhex(text.replace("|", " "))


def aper_octets(b):
    """An unconstrained OCTET STRING (also an open type's framing)."""
    out = bytearray()
    rest = memoryview(b)
    while len(rest) >= 16384:
        m = min(len(rest) // 16384, 4)
        out += bytes([0xC0 | m]) + rest[: m * 16384]
        rest = rest[m * 16384:]
    n = len(rest)
    out += bytes([n]) if n < 128 else bytes([0x80 | n >> 8, n & 0xFF])
    return bytes(out + rest)


def e2ap_pdu(head, ies):
    body = bytes([0]) + struct.pack(">H", len(ies))
    for ie_id, crit, value in ies:
        body += struct.pack(">HB", ie_id, crit) + aper_octets(value)
    return h(head) + aper_octets(body)


REQ29 = h("00 03 e9 00 07")
FN5 = h("00 95")
DEF67 = (h("00 c0") + b"ORAN-E2SM-PKT" + h("00 00 1a") + b"1.3.6.1.4.1.53148.1.1.2.149" + h("08 00")
         + b"Packet statistics" + h("00 01 02"))


def indication(message):
    return e2ap_pdu("00 05 40", [(29, 0, REQ29), (5, 0, FN5), (15, 0, h("01")), (27, 0, h("02 01")),
                                 (28, 0, h("00")), (25, 0, aper_octets(h("00 00 00 2a"))),
                                 (26, 0, aper_octets(message)), (20, 0, aper_octets(h("00 80 61 62")))])


e2ap_inputs = {
    "e2setup_request": e2ap_pdu("00 01 00", [
        (49, 0, h("00 01")), (3, 0, h("00 00 f1 10 50 00 00 0e 00")),
        (10, 0, h("00 00 08 40 67 00 00 95 43") + DEF67 + h("00 01 00 00 1a") + b"1.3.6.1.4.1.53148.1.1.2.149"),
        (50, 0, h("00 00 00 33 00 0e 00 00 60 61 6d 66 31 00 02 00 15 02 20 15"))]),
    "e2setup_request_enb": e2ap_pdu("00 01 00", [
        (49, 0, h("00 02")), (3, 0, h("60 00 f1 10 81 03 d5 e6 f0")),
        (10, 0, h("00 00 08 40 0a 00 00 95 00 00 01 00 00 00 78")),
        (50, 0, h("00 00 00 33 00 0e 00 00 60 61 6d 66 31 00 02 00 15 02 20 15"))]),
    "e2setup_response": h("20 01 00 34 00 00 04 00 31 00 02 00 01 00 04 00 07 00 00 f1 10 ab cd e0"
                          "00 09 00 0a 00 00 06 40 05 00 00 95 00 01"
                          "00 34 00 0e 00 00 00 35 00 08 00 00 60 61 6d 66 31 00"),
    "e2setup_failure": h("40 01 00 1a 00 00 04 00 31 00 02 00 01 00 01 40 01 46 00 1f 40 01 10 00 02 40 03 70 01 00"),
    "e2setup_failure_v1": h("40 01 00 14 00 00 03 00 01 40 01 36 00 1f 40 01 10 00 02 40 03 70 01 00"),
    "subscription_request": h("00 08 00 30 00 00 03 00 1d 00 05 00 03 e9 00 07 00 05 00 02 00 95 00 1e 00 1a 00"
                              "04 00 00 03 e8 10 00 13 40 07 40 01 00 03 00 01 01 00 13 40 04 20 02 04 40"),
    "subscription_response": e2ap_pdu("20 08 00", [(29, 0, REQ29), (5, 0, FN5), (17, 0, h("00 00 0e 40 02 00 01")),
                                                   (18, 0, h("08 00 10 40 04 00 02 00 80"))]),
    "subscription_failure": e2ap_pdu("40 08 00", [(29, 0, REQ29), (5, 0, FN5), (1, 0, h("00 80"))]),
    "subscription_failure_v1": e2ap_pdu("40 08 00", [(29, 0, REQ29), (5, 0, FN5),
                                                     (18, 0, h("10 00 10 40 04 00 01 00 80 00 10 40 04 00 02 00 80"))]),
    "delete_request": e2ap_pdu("00 09 00", [(29, 0, REQ29), (5, 0, FN5)]),
    "delete_response": e2ap_pdu("20 09 00", [(29, 0, REQ29), (5, 0, FN5)]),
    "delete_failure": e2ap_pdu("40 09 00", [(29, 0, REQ29), (5, 0, FN5), (1, 0x40, h("03 00"))]),
    "indication": indication(bytes(140)),
    "indication_16k": indication(bytes(16384)),
    "indication_20000": indication(bytes(range(256)) * 78 + bytes(32)),
    "control_request": e2ap_pdu("00 04 00", [(29, 0, REQ29), (5, 0, FN5), (20, 0, aper_octets(h("00 80 61 62"))),
                                             (22, 0, aper_octets(h("01"))), (23, 0, aper_octets(bytes(range(8)))),
                                             (21, 0, h("40"))]),
    "control_acknowledge": e2ap_pdu("20 04 00", [(29, 0, REQ29), (5, 0, FN5), (32, 0, aper_octets(h("00 01")))]),
    "control_failure": e2ap_pdu("40 04 00", [(29, 0, REQ29), (5, 0, FN5), (1, 0x40, h("04 00"))]),
    "error_indication": e2ap_pdu("00 02 40", [(49, 0, h("00 07")), (29, 0, REQ29), (5, 0, FN5), (1, 0x40, h("30")),
                                              (2, 0x40, h("70 05 10"))]),
    "reset_request": h("00 03 00 0e 00 00 02 00 31 00 02 00 04 00 01 40 01 54"),
    "reset_response": h("20 03 00 09 00 00 01 00 31 00 02 00 04"),
    "unknown_ie_ignore": e2ap_pdu("00 09 00", [(29, 0, REQ29), (99, 0x40, h("ff")), (5, 0, FN5)]),
    "unknown_procedure": h("00 11 00 03 00 00 00"),
    "pdu_extension": h("80 01 00 03 00 00 00"),
}

# The v3 procedures as an independent encoder wrote them (service query and
# update, configuration update, connection update, delete required, removal,
# subscription modification and modification required, query), and setup
# requests naming X2 and Xn neighbours.
e2ap_inputs.update({
    "service_query": h("00 06 40 17 00 00 02 00 31 00 02 00 03 00 09 00 0a 00 00 06 40 05 00 00 95 00 01"),
    "service_update": h("00 07 00 3a 00 00 02 00 31 00 02 00 04 00 0a 00 2d 00 00 08 40 28 00 00 95 08") + b"E2SM-PKT"
    + h("00 01 00 00 16") + b"0.0.0.0.0.0.0.0.1.149.0",
    "service_update_ack": h("20 07 00 17 00 00 02 00 31 00 02 00 04 00 09 00 0a 00 00 06 40 05 00 00 95 00 01"),
    "service_update_ack_rejected": h("20 07 00 16 00 00 02 00 31 00 02 00 04 00 0d 00 09 00 00 07 40 04 00 00 95 10"),
    "service_update_failure": h("40 07 00 13 00 00 03 00 31 00 02 00 04 00 01 00 01 14 00 1f 40 01 20"),
    "configuration_update": h("00 0a 00 69 00 00 05 00 31 00 02 00 05 00 03 00 09 00 00 f1 10 50 00 00 0e 00"
                              "00 32 00 2a 00 01 00 33 00 0f 33 20 00 f1 10 00 1b 2c 30 02 00 24 02 20 24"
                              "00 33 00 11 08 80 00 f1 10 50 00 00 0e 01 00 02 00 00 02 20 00"
                              "00 21 00 14 00 00 00 22 00 0e 00 00 60 61 6d 66 31 00 02 00 15 02 20 15"
                              "00 36 00 09 00 00 00 37 00 03 19 80 07"),
    "configuration_update_tnl": h("00 0a 00 22 00 00 02 00 31 00 02 00 0a 00 3a 00 15 00 00 3b 00 10"
                                  "21 f0 0a 00 01 05 96 48 43 e0 0a 00 02 01 8e 45"),
    "configuration_update_ack": h("20 0a 00 4b 00 00 04 00 31 00 02 00 05 00 34 00 1e 00 01 00 35 00 09 33 20 00 f1"
                                  "10 00 1b 2c 30 00 35 00 0b 08 80 00 f1 10 50 00 00 0e 01 00 00 23 00 0e 00 00 00"
                                  "24 00 08 00 00 60 61 6d 66 31 00 00 38 00 0a 00 00 00 39 00 04 19 80 07 00"),
    "configuration_update_failure": h("40 0a 00 13 00 00 03 00 31 00 02 00 05 00 01 40 01 56 00 1f 40 01 30"),
    "connection_update": h("00 0b 00 2a 00 00 03 00 31 00 02 00 06 00 2c 00 0e 00 00 2b 40 09 21 f0 0a 00 02 01"
                           "8e 45 00 00 2e 00 0b 00 00 2f 40 06 01 f0 0a 00 02 09"),
    "connection_update_ack": h("20 0b 00 1b 00 00 02 00 31 00 02 00 06 00 28 00 0e 00 00 29 40 09 21 f0 0a 00 02 01"
                               "8e 45 34"),
    "connection_update_failure": h("40 0b 00 0e 00 00 02 00 31 00 02 00 06 00 01 00 01 43"),
    "delete_required": h("00 0c 40 15 00 00 01 00 3c 40 0e 00 00 00 3d 40 08 00 03 e9 00 07 00 95 54"),
    "delete_required_expired": h("00 0c 40 16 00 00 01 00 3c 40 0f 00 00 00 3d 40 09 00 03 e9 00 07 00 95 08 00"),
    "removal_request": h("00 0d 00 09 00 00 01 00 31 00 02 00 07"),
    "removal_response": h("20 0d 00 09 00 00 01 00 31 00 02 00 07"),
    "removal_failure": h("40 0d 00 0e 00 00 02 00 31 00 02 00 07 00 01 40 01 43"),
    "modification_request": h("00 0e 00 47 00 00 06 00 1d 00 05 00 03 e9 00 07 00 05 00 02 00 95 00 40 40 05 04 00"
                              "00 07 d0 00 41 40 07 08 00 42 40 02 00 02 00 43 40 0b 08 00 44 40 06 40 01 03 00 01"
                              "02 00 45 40 0e 08 00 46 40 09 00 03 00 03 00 01 01 00 00"),
    "modification_response": h("20 0e 00 35 00 00 05 00 1d 00 05 00 03 e9 00 07 00 05 00 02 00 95 00 47 40 07 08 00"
                               "48 40 02 00 02 00 4b 40 07 08 00 4c 40 02 00 01 00 51 40 09 08 00 52 40 04 00 03 00"
                               "80"),
    "modification_failure": h("40 0e 00 18 00 00 03 00 1d 00 05 00 03 e9 00 07 00 05 00 02 00 95 00 01 00 02 03 00"),
    "modification_required": h("00 0f 00 2b 00 00 04 00 1d 00 05 00 03 e9 00 07 00 05 00 02 00 95 00 53 40 08 08"
                               "00 54 40 03 00 01 38 00 55 40 09 08 00 56 40 04 00 02 02 80"),
    "modification_confirm": h("20 0f 00 28 00 00 04 00 1d 00 05 00 03 e9 00 07 00 05 00 02 00 95 00 57 40 07 08 00"
                              "58 40 02 00 01 00 5b 40 07 08 00 5c 40 02 00 02"),
    "modification_refuse": h("40 0f 00 18 00 00 03 00 1d 00 05 00 03 e9 00 07 00 05 00 02 00 95 00 01 00 02 06 80"),
    "query_request": h("00 10 00 1f 00 00 04 00 1d 00 05 00 03 e9 00 08 00 05 00 02 00 95 00 5f 00 02 01 01 00 60"
                       "00 03 02 00 02"),
    "query_response": h("20 10 00 1b 00 00 03 00 1d 00 05 00 03 e9 00 08 00 05 00 02 00 95 00 61 00 05 04 00 00 00"
                        "2a"),
    "query_failure": h("40 10 00 18 00 00 03 00 1d 00 05 00 03 e9 00 08 00 05 00 02 00 95 00 01 40 02 08 40"),
    "e2setup_request_x2_xn": e2ap_pdu("00 01 00", [
        (49, 0, h("00 03")), (3, 0, h("00 00 f1 10 50 00 00 0e 00")),
        (10, 0, h("00 00 08 40 0a 00 00 95 00 00 01 00 00 00 78")),
        (50, 0, h("00 02") + h("00 33 00 0f 33 20 00 f1 10 00 1b 2c 30 02 00 24 02 20 24")
         + h("00 33 00 11 08 80 00 f1 10 50 00 00 0e 01 00 02 00 00 02 20 00")
         + h("00 33 00 0f 33 20 00 f1 10 81 03 0d 96 18 00 01 aa 01 bb"))]),
})

CORPORA["e2ap"] = e2ap_inputs

# The session pair (fuzz_e2_session): every procedure either side may start,
# from the templates, each exchanged; removal last, as it closes.
CORPORA["e2_session"] = {
    "agent_procedures": bytes([2, 5, 0, 0, 9, 2, 6, 0, 0, 9, 2, 7, 0, 0, 9, 2, 8, 0, 0, 9, 4, 30, 2, 9, 0, 0, 9,
                               2, 10, 0, 0, 9]),
    "ric_procedures": bytes([3, 6, 0, 0, 9, 3, 7, 0, 0, 9, 3, 9, 0, 0, 9, 3, 8, 0, 0, 9, 5, 200, 3, 10, 0, 0, 9]),
}


# fuzz_http_face: the bytes of one client connection; "fuzz-token" is the
# face's token there.
def http(method, path, headers="", body=b"", length=True):
    r = f"{method} {path} HTTP/1.1\r\nHost: t\r\n{headers}".encode()
    if length and (body or method == "POST"):
        r += f"Content-Length: {len(body)}\r\n".encode()
    return r + b"\r\n" + body


AUTH = "Authorization: Bearer fuzz-token\r\n"
CLOSE = "Connection: close\r\n"

CORPORA["http_face"] = {
    "page": http("GET", "/", CLOSE),
    "head": http("HEAD", "/app.js", CLOSE),
    "nodes": http("GET", "/api/nodes", CLOSE),
    "bearers": http("GET", "/api/nodes/gnb-a/bearers", CLOSE),
    "series": http("GET", "/api/nodes/gnb-a/bearers/7/1/series?from=0&to=1", CLOSE),
    "metrics": http("GET", "/metrics", CLOSE),
    "events": http("GET", "/events?node=gnb-a&bearer=7/1&q=0x0007"),
    "events_bad_utf8": http("GET", "/events?node=%ff&q=%c0%af"),
    "control": http("POST", "/api/nodes/gnb-a/control", AUTH + "Content-Type: application/json\r\n",
                    b'{"action":1,"text":"go"}'),
    "control_unanswered": http("POST", "/api/nodes/gnb-a/control", AUTH, b'{"action":57005,"text":"x"}'),
    "control_twice": http("POST", "/api/nodes/gnb-a/control", AUTH, b'{"action":1,"text":"x","action":2}'),
    "control_chunked": http("POST", "/api/nodes/gnb-a/control", AUTH + "Transfer-Encoding: chunked\r\n",
                            b'9\r\n{"action"\r\n10\r\n:1,"text":"abc"}\r\n0\r\n\r\n', length=False),
    "control_no_token": http("POST", "/api/nodes/gnb-b/control", "", b'{"action":1,"text":"x"}'),
    "pipelined": http("GET", "/api/nodes") + http("GET", "/api/nodes/gnb-a/bearers") + http("GET", "/nope", CLOSE),
}


def main():
    for target, inputs in CORPORA.items():
        d = HERE / target
        d.mkdir(parents=True, exist_ok=True)
        for name, data in inputs.items():
            (d / name).write_bytes(data)
        print(f"{target}: {len(inputs)} inputs")


if __name__ == "__main__":
    main()
