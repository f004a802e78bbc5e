#!/usr/bin/env python3
"""Seed corpora for the fuzz targets, taken from the fixtures in the tests.

Usage: seeds.py ROOT OUT. Writes OUT/<target>/<hash> files. The fixtures
are the JSON texts written as string literals in the test sources (settings,
query models, result pages, error envelopes, token answers, frame metadata),
each shaped into the input layout its target expects.
"""
import hashlib
import json
import random
import re
import sys
from pathlib import Path

ROOT = Path(sys.argv[1])
OUT = Path(sys.argv[2])
MAX_PER_TARGET = 400

TOKEN = re.compile(
    r'(?P<raw>R"(?P<delim>[^(\s"\\]{0,16})\((?P<body>.*?)\)(?P=delim)")'
    r'|(?P<str>"(?:[^"\\\n]|\\.)*")'
    r"|(?P<chr>'(?:[^'\\\n]|\\.)+')"
    r"|(?P<line>//[^\n]*)"
    r"|(?P<block>/\*.*?\*/)",
    re.S,
)
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'", "?": "?"}


def unescape(s):
    out, i = [], 0
    while i < len(s):
        c = s[i]
        if c != "\\" or i + 1 == len(s):
            out.append(c)
            i += 1
            continue
        n = s[i + 1]
        if n == "x":
            m = re.match(r"[0-9a-fA-F]{1,2}", s[i + 2 :])
            out.append(chr(int(m.group(0), 16)) if m else "x")
            i += 2 + (len(m.group(0)) if m else 0)
        else:
            out.append(ESCAPES.get(n, n))
            i += 2
    return "".join(out)


def literals(path):
    """String literals of a C++ file, adjacent ones joined."""
    text = path.read_text(errors="replace")
    found, current, last_end = [], None, -1
    for m in TOKEN.finditer(text):
        if m.group("raw") is not None:
            value = m.group("body")
        elif m.group("str") is not None:
            value = unescape(m.group("str")[1:-1])
        else:
            continue
        if current is not None and text[last_end : m.start()].strip() == "":
            current += value
        else:
            if current is not None:
                found.append(current)
            current = value
        last_end = m.end()
    if current is not None:
        found.append(current)
    return found


def json_docs(globs):
    """(text, parsed) for every literal in the files that is a JSON object or array."""
    seen = set()
    for pattern in globs:
        for path in sorted(ROOT.glob(pattern)):
            for lit in literals(path):
                s = lit.strip()
                if not s or s[0] not in "{[" or s in seen:
                    continue
                try:
                    doc = json.loads(s)
                except ValueError:
                    continue
                seen.add(s)
                yield s, doc


def objects(doc):
    """doc and every object nested in it."""
    if isinstance(doc, dict):
        yield doc
        for v in doc.values():
            yield from objects(v)
    elif isinstance(doc, list):
        for v in doc:
            yield from objects(v)


def DEEP_FIRST(seeds):
    """The seeds holding a DEEP value first, so that the per-target cap keeps them."""
    def deep(s):
        text = s if isinstance(s, str) else s.decode("utf-8", "replace")
        return any(d in text for d in DEEP)
    return sorted(seeds, key=lambda s: not deep(s))


def write(target, seeds):
    d = OUT / target
    d.mkdir(parents=True, exist_ok=True)
    for s in list(dict.fromkeys(seeds))[:MAX_PER_TARGET]:
        data = s if isinstance(s, bytes) else s.encode("utf-8", "surrogateescape")
        (d / hashlib.sha1(data).hexdigest()).write_bytes(data)


def nested(depth, leaf="1"):
    """A value nesting objects and arrays depth levels deep."""
    opens = "".join('{"a":' if i % 2 == 0 else "[" for i in range(depth))
    closes = "".join("}" if i % 2 == 0 else "]" for i in reversed(range(depth)))
    return opens + leaf + closes


# Within and just past the readers' nesting limit (512), inside a member
# (a few levels are left for what holds it).
DEEP = [nested(505), nested(513)]


def has_any(doc, keys):
    return isinstance(doc, dict) and any(k in doc for k in keys)


SETTINGS = ["tests/bigquery/settings_test.cc", "tests/bigquery/datasource_test.cc", "tests/bigquery/restriction_test.cc",
            "tests/googleauth/private_key_test.cc", "tests/hostsim/*.cc", "tests/e2e/*.cc"]
QUERIES = ["tests/sql/query_test.cc", "tests/bigquery/driver_test.cc", "tests/bigquery/editor_test.cc",
           "tests/bigquery/datasource_test.cc", "tests/hostsim/*.cc", "tests/e2e/*.cc"]
PAGES = ["tests/bigquery/rest/*.cc", "tests/bigquery/*.cc", "tests/google_endpoint/*.cc", "tests/e2e/*.cc"]
ALL = ["tests/**/*.cc"]


def main():
    settings = [s for s, d in json_docs(SETTINGS) if isinstance(d, dict)]
    # Some with a secure key and connection arguments beside them.
    key = "-----BEGIN PRIVATE KEY-----\\nMIIB\\n-----END PRIVATE KEY-----\\n"
    settings += [f"{s}\0{key}\0{{\"dataset\":\"d\",\"location\":\"EU\"}}\0p.a, b ,," for s in settings[:40]]
    settings += [f'{{"authenticationType":"jwt","x":{d}}}' for d in DEEP]
    settings += [f'{{"authenticationType":"jwt"}}\0{key}\0{{"dataset":{d}}}' for d in DEEP]
    write("settings", DEEP_FIRST(settings))

    queries = [s for s, d in json_docs(QUERIES) if isinstance(d, dict)]
    queries += [f'{{"rawSql":"SELECT 1","connectionArgs":{{"dataset":{d}}}}}' for d in DEEP]
    write("query", DEEP_FIRST(queries))

    instants = set()
    for path in ROOT.glob("tests/**/*.cc"):
        instants.update(re.findall(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?(?:Z|[+-]\d\d:\d\d)",
                                   path.read_text(errors="replace")))
    args = [json.dumps(d["connectionArgs"]) for _, d in json_docs(QUERIES)
            if isinstance(d, dict) and isinstance(d.get("connectionArgs"), dict)][:20] + ["", "{}", "null"] + DEEP
    headers = "\0".join(["http_x-dashboard-uid", "abc", "Authorization", "Bearer t", "http_X-Panel-Id", "4",
                         "cookie", "a=b", "X-Id-Token", "id"])
    ranges = ["1700000000000,1700003600000", "-62135596800000,253402300799999", "32503680000000,0", "0,0"]
    write("host_headers", DEEP_FIRST([f"{t}\0{a}\0{ranges[i % len(ranges)]}\0{headers}"
                                      for i, t in enumerate(sorted(instants)) for a in args[i % len(args):][:2]]
                                     + [f"2024-01-01T00:00:00Z\0{d}\0{ranges[0]}\0{headers}" for d in DEEP]))

    pages = [s for s, d in json_docs(PAGES) if has_any(d, ("rows", "schema", "jobComplete", "totalRows"))]
    pages += [f'{{"jobComplete":true,"totalRows":"1","rows":[{{"f":[{{"v":{d}}}]}}]}}' for d in DEEP]
    write("result_page", DEEP_FIRST([bytes([sel]) + p.encode() for p in pages for sel in (0, 1, 2, 3)]))

    envelopes = [s for s, d in json_docs(ALL) if has_any(d, ("error",))]
    envelopes += [f'{{"error":{{"code":400,"message":"m","details":{d}}}}}' for d in DEEP]
    write("google_error", DEEP_FIRST([bytes([st & 0xFF, st >> 8]) + e.encode() for e in envelopes
                                      for st in (400, 403, 404, 429, 500, 503)] + [b"\x96\x01<html>bad gateway</html>"]))

    tokens = [s for s, d in json_docs(ALL) if has_any(d, ("access_token", "accessToken", "expires_in"))]
    tokens += [f'{{"access_token":"t","expires_in":3600,"x":{d}}}' for d in DEEP]
    write("token_reply", DEEP_FIRST([b"\x00" + t.encode() for t in tokens]))

    metas = []
    for _, d in json_docs(["tests/frame/*.cc", "tests/plugin/*.cc", "tests/bigquery/*.cc"]):
        metas += [json.dumps(o) for o in objects(d)
                  if has_any(o, ("executedQueryString", "notices", "displayName", "custom", "thresholds", "mappings",
                                 "links", "stats", "typeVersion", "severity", "unit", "decimals"))]
    metas += [f'{{"custom":{d}}}' for d in DEEP]
    write("frame_meta", DEEP_FIRST(metas))

    # Frames for the Arrow writer are byte recipes: a few of every shape.
    rng = random.Random(19)
    recipes = []
    for fields in range(5):
        for rows in (0, 1, 7, 8, 9, 64):
            head = bytes([fields, rows, 1])
            recipes.append(head + bytes(rng.randrange(256) for _ in range(64 + rows * fields * 9)))
    write("arrow_roundtrip", recipes)

    # Storage Read messages: the peer writer's schema and batch, as they are
    # and cut short, under each result schema.
    stream = (ROOT / "tests/bigquery/storage/testdata/peer_types.arrow").read_bytes()
    messages, at = [], 0
    while at + 8 <= len(stream) and int.from_bytes(stream[at + 4:at + 8], "little") > 0:
        meta_len = int.from_bytes(stream[at + 4:at + 8], "little")
        fb = stream[at + 8:at + 8 + meta_len]
        body_len = 0  # Message.bodyLength: slot 3 of the root table
        root = int.from_bytes(fb[0:4], "little")
        vtable = root - int.from_bytes(fb[root:root + 4], "little", signed=True)
        if int.from_bytes(fb[vtable:vtable + 2], "little") > 10:
            off = int.from_bytes(fb[vtable + 10:vtable + 12], "little")
            if off:
                body_len = int.from_bytes(fb[root + off:root + off + 8], "little")
        messages.append(stream[at:at + 8 + meta_len + body_len])
        at += 8 + meta_len + body_len
    if len(messages) >= 2:
        schema, batch = messages[0], messages[1]
        write("storage_arrow", [bytes([sel]) + len(schema).to_bytes(4, "little") + schema + batch[:cut]
                                for sel in (0, 1, 2) for cut in (len(batch), len(batch) // 2, 16)])

    write("macro", [b"\x03\x00SELECT $__timeFilter(ts) -- c\n/*a='b'*/;",
                    b"\xa7\x00SELECT $__timeGroup(coalesce(a, b), '5m') # x\n`a--b`",
                    b"\xff\x01$q$ -- $__x $q$ [a]]] /* /* */ */ $__echo($__echo($__interval))"]
          + [b"\x03\x00" + d.get("rawSql", "").encode() for _, d in json_docs(QUERIES)
             if isinstance(d, dict) and isinstance(d.get("rawSql"), str)])
    for target in sorted(p.name for p in OUT.iterdir()):
        print(f"  seeds {target}: {sum(1 for _ in (OUT / target).iterdir())}")


main()
