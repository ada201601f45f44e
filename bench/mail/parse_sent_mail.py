#!/usr/bin/env python3
"""Reads the sent .emlx files of a Mail store root with Python's standard `email` package.

Does the same work as the host's Mail source, short of the upload: walk, read each file,
cut the message out of its container, parse it, decode its MIME body and subject, keep the
part of the body the user wrote, parse the date and write all items as one JSON text. Prints
the item count and JSON size. Standard library only.
"""
import email
import email.header
import email.utils
import html.parser
import json
import os
import sys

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


class _HtmlText(html.parser.HTMLParser):
    """The text of an HTML body: script, style and head dropped, breaks at <br> and blocks."""

    HIDDEN = {"script", "style", "head", "title"}
    BREAKS = {"br", "p", "div", "li", "tr", "blockquote", "h1", "h2", "h3", "pre"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts = []
        self.hidden = 0

    def handle_starttag(self, tag, attrs):
        if tag in self.HIDDEN:
            self.hidden += 1
        elif tag in self.BREAKS:
            self.parts.append("\n")

    def handle_endtag(self, tag):
        if tag in self.HIDDEN:
            self.hidden = max(0, self.hidden - 1)
        elif tag in self.BREAKS:
            self.parts.append("\n")

    def handle_data(self, data):
        if not self.hidden:
            self.parts.append(" ".join(data.split()))


def body_text(message):
    """The first text/plain part that is not an attachment, else the first text/html one as
    text; transfer encoding and charset decoded, as the host does."""
    if not message.is_multipart() and message.get("Content-Type") is None and \
            message.get("Content-Transfer-Encoding", "7bit").strip().lower() in \
            ("7bit", "8bit", "binary"):
        return None
    chosen = None
    for part in message.walk():
        if part.is_multipart() or part.get_filename() or \
                part.get_content_disposition() == "attachment":
            continue
        if part.get_content_type() == "text/plain":
            chosen = part
            break
        if chosen is None and part.get_content_type() == "text/html":
            chosen = part
    if chosen is None:
        return ""
    data = chosen.get_payload(decode=True) or b""
    try:
        text = data.decode(chosen.get_content_charset() or "utf-8", "replace")
    except LookupError:
        text = data.decode("utf-8", "replace")
    if chosen.get_content_type() == "text/html":
        reader = _HtmlText()
        reader.feed(text)
        text = "".join(reader.parts)
    return text


def subject_text(value):
    return str(email.header.make_header(email.header.decode_header(value)))


def clean(body):
    kept = []
    for line in body.strip().split("\n"):
        if line.endswith("\r"):
            line = line[:-1]
        if line == "-- ":
            break
        line = line.rstrip()
        if line.startswith(">"):
            continue
        if line.startswith("On ") and "wrote:" in line:
            break
        kept.append(line)
    return "\n".join(kept).strip()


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
