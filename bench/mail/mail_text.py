"""What the Python reference readers of sent mail share: the text of a message the way the
host's Mail source takes it (MIME body, subject, the part the user wrote). Standard library only.
"""
import email
import email.header
import html.parser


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
