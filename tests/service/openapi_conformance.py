#!/usr/bin/env python3
"""The real service against docs/openapi.yaml: starts `kestrix gateway
--report` and `kestrix serve`, posts, reads, lists, cancels and polls
through the API (and the ways each can go wrong), and checks every answer
against the document: its status is one the operation lists, its content
type one that status lists, its body valid under that schema. Every
operation of the document must have been answered at least once.

Usage: openapi_conformance.py KESTRIX_TOOL docs/openapi.yaml"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import warnings

import jsonschema
import yaml

TOOL, DOCUMENT = sys.argv[1], sys.argv[2]
KEY, OTHER_KEY = "openapi-key", "openapi-other-key"
with open(DOCUMENT, encoding="utf-8") as f:
    API = yaml.safe_load(f)
# RefResolver is what Debian 12's jsonschema (4.10) offers; later ones warn.
warnings.simplefilter("ignore", DeprecationWarning)
RESOLVER = jsonschema.RefResolver(base_uri="", referrer=API)
failures = []
answered = set()  # (method, path template)


def fail(text):
    failures.append(text)
    print("FAIL: " + text, file=sys.stderr)


def deref(node):
    while isinstance(node, dict) and "$ref" in node:
        node = RESOLVER.resolve(node["$ref"])[1]
    return node


def until(condition, seconds=30):
    """Polls `condition` until it holds or `seconds` pass; its last value."""
    end = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() > end:
            return value
        time.sleep(0.02)


def port_in(log, marker):
    def find():
        with open(log, encoding="utf-8", errors="replace") as f:
            m = re.search(marker + r" on 127\.0\.0\.1:(\d+)", f.read())
        return int(m.group(1)) if m else 0
    return until(find)


def template_of(path):
    for template in API["paths"]:
        pattern = "^" + re.sub(r"\{[^}]+\}", "[^/]+", template) + "$"
        if re.match(pattern, path):
            return template
    return None


def check(method, path, status, content_type, body):
    """Checks one answer against the document."""
    template = template_of(path.split("?")[0])
    what = "%s %s -> %d" % (method, path, status)
    if template is None:
        # No route: the answer is still a problem document.
        validate(what, API["components"]["schemas"]["Problem"], json.loads(body))
        return
    operation = API["paths"][template].get(method.lower())
    if operation is None:
        fail(what + ": the document has no such operation")
        return
    answered.add((method, template))
    response = operation["responses"].get(str(status))
    if response is None:
        fail(what + ": status not in the document")
        return
    response = deref(response)
    media = content_type.split(";")[0].strip()
    content = response.get("content", {})
    if media not in content:
        fail("%s: content type %s not in %s" % (what, media, list(content)))
        return
    schema = content[media].get("schema")
    if schema is None:
        return
    value = json.loads(body) if media.endswith("json") else body.decode("utf-8")
    validate(what, schema, value)


def validate(what, schema, value):
    validator = jsonschema.Draft202012Validator(schema, resolver=RESOLVER)
    for error in validator.iter_errors(value):
        fail("%s: %s at %s" % (what, error.message, list(error.absolute_path)))


def call(port, method, path, body=None, key=KEY, headers=None):
    data = body if isinstance(body, bytes) else (json.dumps(body).encode() if body is not None else None)
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method)
    if key:
        request.add_header("Authorization", "Bearer " + key)
    if data is not None:
        request.add_header("Content-Type", "application/json")
    for name, value in (headers or {}).items():
        request.add_header(name, value)
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            status, content_type, payload = answer.status, answer.headers.get("Content-Type", ""), answer.read()
    except urllib.error.HTTPError as e:
        status, content_type, payload = e.code, e.headers.get("Content-Type", ""), e.read()
    check(method, path, status, content_type, payload)
    parsed = None
    if "json" in content_type:
        parsed = json.loads(payload)
    return status, parsed, payload


def main():
    folder = tempfile.mkdtemp(prefix="kestrix-openapi-")
    processes = []
    try:
        with open(os.path.join(folder, "accounts.txt"), "w") as f:
            f.write("901234 oa-pw 10658888\n")
        with open(os.path.join(folder, "secret.txt"), "w") as f:
            f.write("oa-pw\n")
        gateway_log = os.path.join(folder, "gateway.log")
        gateway = subprocess.Popen(
            [TOOL, "gateway", "--listen", "127.0.0.1:0", "--accounts", os.path.join(folder, "accounts.txt"),
             "--report", "--quiet"],
            stdin=subprocess.PIPE, stdout=open(gateway_log, "w"), stderr=subprocess.STDOUT)
        processes.append(gateway)
        gateway_port = port_in(gateway_log, "gateway listening")
        assert gateway_port, "the gateway did not start"
        sha = lambda k: hashlib.sha256(k.encode()).hexdigest()
        # "ads" logs in nowhere (port 1): what is posted to it stays queued.
        config = os.path.join(folder, "serve.toml")
        with open(config, "w") as f:
            f.write('[service]\nlisten = "127.0.0.1:0"\nstore = "sqlite:k.db"\nmax_body_mb = 1\n'
                    '[[account]]\nname = "cm"\ngateway = "127.0.0.1:%d"\nsp_id = "901234"\n'
                    'password_file = "secret.txt"\nsrc_id = "10658888"\nservice_id = "SVC"\n'
                    '[[account]]\nname = "ads"\ngateway = "127.0.0.1:1"\nsp_id = "901235"\n'
                    'password_file = "secret.txt"\nreconnect_ms = 60000\n'
                    '[[api_key]]\nsha256 = "%s"\naccounts = ["cm"]\n'
                    '[[api_key]]\nsha256 = "%s"\naccounts = ["cm", "ads"]\n' % (gateway_port, sha(KEY), sha(OTHER_KEY)))
        serve_log = os.path.join(folder, "serve.log")
        serve = subprocess.Popen([TOOL, "serve", "--config", config], stdout=open(serve_log, "w"),
                                 stderr=subprocess.STDOUT)
        processes.append(serve)
        port = port_in(serve_log, "listening")
        assert port, "the service did not start"

        status, document, _ = call(port, "GET", "/v1/openapi.json", key=None)
        if document != API:
            fail("GET /v1/openapi.json is not docs/openapi.yaml")
        for path in ("/healthz", "/metrics", "/", "/service.js", "/service.css"):
            call(port, "GET", path, key=None)

        # Post: a message, the same again, the key with another body, bad input,
        # another account's name, no key, a body over max_body_mb.
        message = {"to": "13900000001", "text": "openapi test", "client_ref": "r-1"}
        status, queued, _ = call(port, "POST", "/v1/messages", message, headers={"Idempotency-Key": "m-1"})
        assert status == 202, status
        call(port, "POST", "/v1/messages", message, headers={"Idempotency-Key": "m-1"})
        call(port, "POST", "/v1/messages", dict(message, text="other"), headers={"Idempotency-Key": "m-1"})
        call(port, "POST", "/v1/messages", {"to": ["12"], "text": "x"})
        call(port, "POST", "/v1/messages", {"to": "13900000001", "text": "x", "account": "ads"})
        call(port, "POST", "/v1/messages", message, key=None)
        call(port, "POST", "/v1/messages", message, key="not-a-key")
        call(port, "POST", "/v1/messages", b'{"text": "' + b"x" * (1024 * 1024 + 10) + b'"}')
        batch = {"text": "openapi batch", "messages": [{"to": "13900000002"}, {"to": ["13900000003", "13900000004"], "client_ref": "b"}]}
        status, batched, _ = call(port, "POST", "/v1/batches", batch, headers={"Idempotency-Key": "b-1"})
        assert status == 202, status
        call(port, "POST", "/v1/batches", batch, headers={"Idempotency-Key": "b-1"})
        call(port, "POST", "/v1/batches", {"messages": []})

        # Read and poll: the message until its report is in; lists with their filters.
        def reported():
            s, m, _ = call(port, "GET", "/v1/messages/%d" % queued["id"])
            return s == 200 and m["state"] == "accepted" and m["reports"]
        if not until(reported):
            fail("message %d got no report" % queued["id"])
        call(port, "GET", "/v1/messages/999999999")
        call(port, "GET", "/v1/messages?limit=1")
        call(port, "GET", "/v1/messages?state=accepted&batch=%d&after=0&limit=10" % batched["batch"])
        call(port, "GET", "/v1/messages?state=lost")
        call(port, "GET", "/v1/messages?limit=0")

        # Cancel: one that has ended (nothing left), one still queued (withdrawn), none.
        call(port, "DELETE", "/v1/messages/%d" % queued["id"])
        status, waiting, _ = call(port, "POST", "/v1/messages", {"to": "13900000009", "text": "stays", "account": "ads"}, key=OTHER_KEY)
        call(port, "DELETE", "/v1/messages/%d" % waiting["id"], key=OTHER_KEY)
        call(port, "DELETE", "/v1/messages/999999999")

        # Inbound: an MO message from the gateway, then the events of it all.
        until(lambda: call(port, "GET", "/readyz", key=None)[0] == 200 or
              call(port, "GET", "/v1/stats")[1]["links"][0]["state"] == "logged_in")
        gateway.stdin.write("mo 10658888 13900000001 openapi mo\n".encode())
        gateway.stdin.flush()
        if not until(lambda: call(port, "GET", "/v1/inbound?after=0&limit=10")[1]["inbound"]):
            fail("no inbound message")
        call(port, "GET", "/v1/inbound?limit=5000")
        def events_of_every_type():
            _, page, _ = call(port, "GET", "/v1/events?after=0&limit=1000")
            return {e["type"] for e in page["events"]} >= {"outcome", "report", "mo"}
        if not until(events_of_every_type):
            fail("the events lack a type")
        call(port, "GET", "/v1/events?limit=1")
        call(port, "GET", "/v1/events?after=x")
        call(port, "GET", "/v1/stats")
        call(port, "GET", "/v1/stats", key=None)
        call(port, "GET", "/readyz", key=None)
        call(port, "GET", "/v1/nothing")

        for template, item in API["paths"].items():
            for method in item:
                if method in ("get", "post", "delete", "put", "patch") and (method.upper(), template) not in answered:
                    fail("%s %s: never answered in this test" % (method.upper(), template))
    finally:
        for p in reversed(processes):
            p.terminate()
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
        if not failures:
            shutil.rmtree(folder, ignore_errors=True)
    print("%d operations answered, %d failures" % (len(answered), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
