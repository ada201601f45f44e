#!/usr/bin/env python3
"""Reads the sent .emlx files of a Mail store root with Python's standard `email` package.

Does the same work as the host's Mail source, short of the upload: walk, read each file,
cut the message out of its container, parse it, decode its MIME body and subject, keep the
part of the body the user wrote, parse the date and write all items as one JSON text. Prints
the item count and JSON size. Standard library only.
"""
import email
import email.utils
import json
import os
import sys

from mail_text import body_text, clean, subject_text

MAX_DEPTH = 8


def sent_files(root):
    stack = [(root, 0)]
    while stack:
        directory, depth = stack.pop()
        if depth > MAX_DEPTH:
            continue
        try:
            entries = list(os.scandir(directory))
        except OSError:
            continue
        for entry in entries:
            if entry.is_dir():
                stack.append((entry.path, depth + 1))
            elif entry.name.rpartition(".")[2] == "emlx" and entry.name.rfind(".") > 0:
                if "sent" in entry.path.lower():
                    yield entry.path


def item(path):
    with open(path, "rb") as f:
        data = f.read()
    newline = data.find(b"\n")
    if newline < 0:
        return None
    try:
        count = int(data[:newline].decode("utf-8").strip())
    except ValueError:
        return None
    message = email.message_from_bytes(data[newline + 1:newline + 1 + count])
    payload = body_text(message)
    if payload is None:
        payload = message.get_payload()
    content = clean(payload)
    if not content:
        return None
    result = {"content": content, "is_user": True, "source_id": path, "source_type": "email"}
    if message["Subject"] is not None:
        result["subject"] = subject_text(message["Subject"])
    if message["From"] is not None:
        result["author_identifier"] = str(message["From"])
    if message["Date"] is not None:
        try:
            result["timestamp"] = email.utils.parsedate_to_datetime(message["Date"]).isoformat()
        except (TypeError, ValueError):
            pass
    return result


def main():
    items = [i for i in map(item, sent_files(sys.argv[1])) if i is not None]
    body = json.dumps({"items": items, "kind": "email_mbox", "source_id": "email"},
                      ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    print(len(items), len(body.encode("utf-8")))


if __name__ == "__main__":
    main()
