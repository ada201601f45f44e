#!/usr/bin/env python3
"""Reads sent mbox files with Python's standard `mailbox` and `email` packages.

Does the same work as the host's Mail source on them, short of the upload: split each mbox,
parse each message, leave out the ones not from the user's identity or marked deleted, decode
the MIME body and the subject, keep the part of the body the user wrote, parse the date and
write all items as one JSON text. Prints the item count and JSON size. Standard library only.

    parse_sent_mbox.py IDENTITY MBOX...
"""
import email
import email.utils
import json
import mailbox
import sys

from mail_text import body_text, clean, subject_text


def item(path, number, data, identity, seen):
    message = email.message_from_bytes(data)
    try:
        if int(message.get("X-Mozilla-Status", "0"), 16) & 0x0008:
            return None
    except ValueError:
        pass
    if email.utils.parseaddr(str(message.get("From", "")))[1].lower() != identity:
        return None
    message_id = message.get("Message-ID")
    if message_id is not None:
        if message_id in seen:
            return None
        seen.add(message_id)
    payload = body_text(message)
    if payload is None:
        payload = message.get_payload()
    content = clean(payload)
    if not content:
        return None
    result = {"content": content, "is_user": True, "source_type": "email",
              "source_id": "%s#%s" % (path, message_id or number)}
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
    identity = sys.argv[1].lower()
    seen = set()
    items = []
    for path in sys.argv[2:]:
        box = mailbox.mbox(path, create=False)
        for number, key in enumerate(box.iterkeys(), 1):
            result = item(path, number, box.get_bytes(key), identity, seen)
            if result is not None:
                items.append(result)
        box.close()
    body = json.dumps({"items": items, "kind": "email_mbox", "source_id": "email"},
                      ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    print(len(items), len(body.encode("utf-8")))


if __name__ == "__main__":
    main()
