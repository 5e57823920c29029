#!/usr/bin/env python3
"""Writes the seed corpora (fuzz/corpus/<target>/): small, hand-picked inputs
that reach each target's main paths. Run again after changing a seed; files
of past findings in the corpus folders are kept."""
import os

TOKEN = "0123456789abcdef0123456789ABCDEF0123456789abcdef"
HERE = os.path.dirname(os.path.abspath(__file__))


def stream(data, pieces=(), failing_write=0):
    """The stream targets' layout: piece count, piece sizes, failing write, bytes."""
    return bytes([len(pieces)] + list(pieces) + [failing_write]) + data


def port(p):
    return bytes([p >> 8, p & 0xFF])


def name_request(name, p=443, cmd=1):
    return bytes([5, cmd, 0, 3, len(name)]) + name + port(p)


GREETING = b"\x05\x01\x00"

socks = {
    "name": stream(GREETING + name_request(b"Example.COM") + b"GET / HTTP/1.1\r\n"),
    "name_in_pieces": stream(GREETING + name_request(b"www.example.org"), pieces=(1, 2, 5)),
    "ipv4": stream(GREETING + b"\x05\x01\x00\x01\x7f\x00\x00\x01" + port(443)),
    "ipv6_loopback": stream(GREETING + b"\x05\x01\x00\x04" + bytes(15) + b"\x01" + port(443)),
    "ipv6_runs": stream(GREETING + b"\x05\x01\x00\x04" +
                        bytes.fromhex("20010db8000000000001000000000001") + port(443)),
    "ipv4_mapped": stream(GREETING + b"\x05\x01\x00\x04" + bytes(10) + b"\xff\xff\xc0\x00\x02\x01" + port(443)),
    "no_methods": stream(b"\x05\x00"),
    "no_acceptable_method": stream(b"\x05\x02\x01\x02"),
    "second_method": stream(b"\x05\x02\x02\x00" + name_request(b"a.example")),
    "version_4": stream(b"\x04\x01\x00"),
    "bind": stream(GREETING + name_request(b"a.example", cmd=2)),
    "atyp_2": stream(GREETING + b"\x05\x01\x00\x02"),
    "port_80": stream(GREETING + name_request(b"bad..name", p=80)),
    "kelvin": stream(GREETING + name_request("\u212aelvin.example".encode())),
    "dotted_i": stream(GREETING + name_request("\u0130nfo.example".encode())),
    "long_name": stream(GREETING + name_request((b"a" * 63 + b".") * 3 + b"b" * 61)),
    "cut_short": stream(GREETING + b"\x05\x01\x00\x03\x0bexam"),
    "write_fails": stream(GREETING + name_request(b"a.example"), failing_write=1),
    "reply_write_fails": stream(GREETING + name_request(b"a.example", p=22), failing_write=2),
}

def head_of(size):
    start = b"HTTP/1.1 200 Connection established\r\nX-Pad: "
    end = b"\r\n\r\n"
    return start + b"p" * (size - len(start) - len(end)) + end

connect = {
    "ok_with_data": stream(b"HTTP/1.1 200 Connection established\r\n\r\nZEL-443 READY\n"),
    "ok_http10": stream(b"HTTP/1.0 200 OK\r\nVia: 1.1 proxy\r\n\r\n"),
    "ok_in_pieces": stream(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nABCDEFGHIJ", pieces=(3, 1, 7)),
    "forbidden": stream(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"),
    "interim": stream(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"),
    "garbage": stream(b"SSH-2.0-OpenSSH_9.2\r\n"),
    "head_at_limit": stream(head_of(16384) + b"after", pieces=(0,)),
    "head_over_limit": stream(head_of(16385)),
    "chunked": stream(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
}

HOST = "Host: 127.0.0.1:18735\r\n"
AUTH = "Authorization: Bearer " + TOKEN + "\r\n"
ORIGIN = "Origin: chrome-extension://abcdefghijklmnopabcdefghijklmnop\r\n"

def post(body, extra=""):
    return ("POST /domains HTTP/1.1\r\n" + HOST + AUTH + extra +
            "Content-Length: %d\r\n\r\n" % len(body) + body)

control = {
    "version": "GET /health?extension-version=1 HTTP/1.1\r\n" + HOST + "\r\n",
    "probe": "GET /health HTTP/1.1\r\n" + HOST + ORIGIN + "\r\n",
    "probe_odd": "GET /health?x HTTP/1.1\r\n" + HOST + "\r\n",
    "list": "GET /domains HTTP/1.1\r\n" + HOST + AUTH + "\r\n",
    "merge": post('{"action":"merge","domains":["a.example","b.example"]}'),
    "add_remove_pipelined": post('{"Action":"add","Domains":["c.example"]}') +
                            post('{"action":"remove","domains":["c.example"]}') +
                            "GET /domains HTTP/1.1\r\n" + HOST + AUTH + "Connection: close\r\n\r\n",
    "chunked": "POST /domains HTTP/1.1\r\n" + HOST + AUTH + "Transfer-Encoding: chunked\r\n\r\n"
               '1a\r\n{"action":"add","domains":\r\n10;ext=1\r\n["d.example"]}  \r\n0\r\nTrailer: x\r\n\r\n',
    "expect_continue": post('{"action":"merge","domains":["e.example"]}', "Expect: 100-continue\r\n"),
    "preflight": "OPTIONS /domains HTTP/1.1\r\n" + HOST + ORIGIN +
                 "Access-Control-Request-Method: POST\r\n\r\n",
    "wrong_token": "GET /domains HTTP/1.1\r\n" + HOST + "Authorization: bearer " + TOKEN + "\r\n\r\n",
    "wrong_host": "GET /domains HTTP/1.1\r\nHost: localhost:18735\r\n" + AUTH + "\r\n",
    "web_origin": "GET /health HTTP/1.1\r\n" + HOST + "Origin: http://example.com\r\n\r\n",
    "redirect": "GET /a/../health?extension-version=1 HTTP/1.1\r\n" + HOST + "\r\n",
    "absolute_form": "GET http://127.0.0.1:18735/health?extension-version=1 HTTP/1.1\r\nHost: x\r\n\r\n",
    "http10": "GET /health?extension-version=1 HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n",
    "head": "HEAD /domains HTTP/1.1\r\n" + HOST + AUTH + "\r\n",
    "not_found": "GET / HTTP/1.1\r\n" + HOST + "\r\n",
    "bad_version": "GET /health HTTP/2.0\r\n" + HOST + "\r\n",
    "malformed": "GET /health HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n",
    "body_cut_short": "POST /domains HTTP/1.1\r\n" + HOST + AUTH + "Content-Length: 100\r\n\r\n{\"action\":",
}

edits = {
    "merge": '{"action":"merge","domains":["a.example","enabled.example","disabled.example"]}',
    "add": '{"Action":"add","Domains":["disabled.example"]}',
    "remove": '{"ACTION":"remove","domains":["fresh.example"],"other":[1,2,{"x":null}]}',
    "null": "null",
    "null_members": '{"action":null,"domains":null}',
    "padded": '  {"action":"merge","domains":["a.b"]}  \n\t',
    "two_values": '{"action":"add","domains":["a.b"]} {}',
    "bad_name": '{"action":"merge","domains":["ok.example","Upper.example"]}',
    "escapes": '{"action":"add","domains":["\\u0061.example"]}',
    "nested": '{"x":' + "[" * 40 + "]" * 40 + ',"action":"add","domains":["n.example"]}',
}

def store(token, domains, token_present=True, list_present=True):
    flags = (1 if token_present else 0) | (2 if list_present else 0)
    token = token.encode()
    return bytes([flags, len(token)]) + token + domains.encode()

store_files = {
    "both": store(TOKEN, '{"a.example":true,"b.example":false}'),
    "no_list": store(TOKEN, "", list_present=False),
    "no_token": store("", '{"a.example":true}', token_present=False),
    "nothing": store("", "", token_present=False, list_present=False),
    "token_line_break": store(TOKEN + "\n", "{}"),
    "token_not_hex": store(TOKEN[:-1] + "g", "{}"),
    "list_null": store(TOKEN, "null"),
    "list_empty": store(TOKEN, ""),
    "list_array": store(TOKEN, "[]"),
    "list_odd_names": store(TOKEN, ' { "Upper.Example." : true , "x" : false , "x" : true } '),
    "list_string_value": store(TOKEN, '{"a.example":"true"}'),
}

command_lines = {
    "powershell": b"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\0-NoProfile\0-ExecutionPolicy\0"
                  b"Bypass\0-File\0C:\\Program Files\\ZEL Tunnel\\Tunnel.ps1\0-BrowserLaunch\0-InviteToken\0"
                  b"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE",
    "empty_args": b"prog\0\0\0x",
    "quotes": b"prog\0a\"b\0\"\0\"\"\0\\\"\0 \" ",
    "backslashes": b"C:\\dir with space\\prog.exe\0a\\\\b\0trailing\\\0trailing space\\ \0\\\\\\\"\\\\",
    "tabs": b"prog\0\t\0a\tb\0\t\"\t",
}

def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        if isinstance(data, str):
            data = data.encode()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

write("socks_handshake", socks)
write("connect_answer", connect)
write("control_server", control)
write("domain_edit", edits)
write("store_files", store_files)
write("command_line", command_lines)
