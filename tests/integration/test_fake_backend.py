"""The fake backend itself: it must refuse what the real application refuses."""

import json
import urllib.request

import pytest

from fake_backend import SIGNALING_PATH, signed_headers


def post(url, body, headers):
    req = urllib.request.Request(url, data=body.encode(), headers=headers, method="POST")
    with urllib.request.urlopen(req, timeout=5) as r:
        return json.loads(r.read())


@pytest.mark.parametrize("tamper,accepted", [
    (lambda h: h, True),
    (lambda h: {**h, "Parlix-Signaling-Checksum": h["Parlix-Signaling-Checksum"][:-1]}, False),
    (lambda h: {k: v for k, v in h.items() if k != "Parlix-Signaling-Random"}, False),
])
def test_signature_checked(backend, tamper, accepted):
    body = json.dumps({"type": "auth", "auth": {"version": "1.0", "params": {"userid": "alice"}}}) + "\n"
    headers = tamper(signed_headers(body, backend.secret))
    answer = post(backend.url.rstrip("/") + SIGNALING_PATH, body, headers)
    data = answer["ocs"]["data"]
    if accepted:
        assert data["type"] == "auth" and data["auth"]["userid"] == "alice"
    else:
        assert data["type"] == "error" and backend.bad_signatures == 1
