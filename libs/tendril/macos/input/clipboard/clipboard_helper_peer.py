#!/usr/bin/python3
# A second clipboard helper, in Python's standard library alone, written from the helper
# protocol and nothing else: one request per run (the operation as the first argument, an
# image's width, height and scale after "write:image"), the payload on standard input to its
# end, and one JSON header line and the payload on the descriptor TENDRIL_MACOS_HELPER_OUTPUT_FD
# names. Its clipboard is a JSON file beside it, "clipboard-peer.json".
import base64
import json
import os
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
STORE = os.path.join(HERE, "clipboard-peer.json")


def load():
    try:
        with open(STORE, "r", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def save(content):
    partial = STORE + ".partial"
    with open(partial, "w", encoding="utf-8") as f:
        json.dump(content, f)
    os.replace(partial, STORE)


def reply(out, header, payload=b""):
    header["protocol"] = os.environ.get("TENDRIL_MACOS_HELPER_PROTOCOL", "")
    header["build"] = os.environ.get("TENDRIL_MACOS_HELPER_BUILD", "")
    header["token"] = os.environ.get("TENDRIL_MACOS_HELPER_TOKEN", "")
    header["operation"] = sys.argv[1] if len(sys.argv) > 1 else ""
    header["payload_len"] = len(payload)
    os.write(out, json.dumps(header).encode("utf-8") + b"\n")
    view = memoryview(payload)
    while view:
        view = view[os.write(out, view):]


def fail(out, code, message):
    reply(out, {"ok": False, "error_code": code, "message": message})


def main():
    out = int(os.environ.get("TENDRIL_MACOS_HELPER_OUTPUT_FD", "1"))
    data = sys.stdin.buffer.read()
    if os.environ.get("TENDRIL_MACOS_HELPER_MODE") != "clipboard":
        return fail(out, "INVALID_ARGS", "not started in clipboard mode")
    op = sys.argv[1] if len(sys.argv) > 1 else ""
    committed = {"ok": True, "metadata": {"delivery": "committed_verified"}}
    if op == "clear":
        save({})
        return reply(out, committed)
    if op == "write:text":
        try:
            save({"text": data.decode("utf-8")})
        except UnicodeDecodeError:
            return fail(out, "INVALID_ARGS", "text is not UTF-8")
        return reply(out, committed)
    if op == "write:file_urls":
        urls = json.loads(data)
        save({"file_urls": urls})
        return reply(out, committed)
    if op == "write:image":
        width, height = int(sys.argv[2]), int(sys.argv[3])
        save({"image": base64.b64encode(data).decode("ascii"), "width": width,
              "height": height})
        return reply(out, committed)
    if op.startswith("read:"):
        kind = op[5:]
        content = load()
        if kind in ("auto", "text") and "text" in content:
            return reply(out, {"ok": True, "metadata": {"kind": "text"}},
                         content["text"].encode("utf-8"))
        if kind in ("auto", "image") and "image" in content:
            return reply(out, {"ok": True, "metadata": {"kind": "image",
                                                        "width": content["width"],
                                                        "height": content["height"]}},
                         base64.b64decode(content["image"]))
        if kind in ("auto", "file_urls") and "file_urls" in content:
            return reply(out, {"ok": True, "metadata": {"kind": "file_urls"}},
                         json.dumps(content["file_urls"]).encode("utf-8"))
        if kind not in ("auto", "text", "image", "file_urls"):
            return fail(out, "INVALID_ARGS", "unknown read kind")
        return reply(out, {"ok": True, "metadata": {"kind": "none"}})
    return fail(out, "ACTION_NOT_SUPPORTED", "unknown operation " + op)


main()
