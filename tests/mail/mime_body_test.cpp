#include "ingest/mail/mime_body.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/source_item.h"
#include "ingest/mail/html_text.h"
#include "ingest/mail/mail_item.h"

namespace qnl {
namespace {

// The header block a mail client writes before the MIME headers of a sent message.
std::string sent_headers(const std::string& subject = "Lunch") {
  return "From: Ann <ann@example.com>\r\nTo: Bob <bob@example.com>\r\nSubject: " + subject +
         "\r\nDate: Mon, 15 Jan 2024 10:30:00 +0100\r\nMessage-ID: <m1@example.com>\r\n"
         "MIME-Version: 1.0\r\n";
}

struct BodyCase {
  const char* name;
  std::string message;
  std::optional<std::string> content;  // nullopt: no item
};

void expect_contents(const BodyCase* begin, const BodyCase* end) {
  for (const BodyCase* c = begin; c != end; ++c) {
    const std::optional<SourceItem> item = mail_item_from_message("p", c->message);
    ASSERT_EQ(item.has_value(), c->content.has_value()) << c->name;
    if (item) {
      EXPECT_EQ(item->content, *c->content) << c->name;
    }
  }
}

TEST(MimeBody, FirstUseFromSeveralThreadsAtOnce) {
  // Readers on several threads may be the first to need the MIME library.
  const std::string message = sent_headers("=?UTF-8?Q?caf=C3=A9?=") +
                              "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
                              "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
                              "<p>Hello &amp; bye</p>\r\n--b--\r\n";
  std::vector<int> good(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < good.size(); ++t) {
    threads.emplace_back([&message, &count = good[t]] {
      for (int i = 0; i < 50; ++i) {
        const std::optional<SourceItem> item = mail_item_from_message("p", message);
        if (item && item->content == "Hello & bye" && item->subject == "caf\u00e9") ++count;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int count : good) EXPECT_EQ(count, 50);
}

TEST(MimeBody, TextPartsAsMailClientsWriteThem) {
  const BodyCase cases[] = {
      {"alternative, quoted-printable UTF-8 plain part with soft breaks",
       sent_headers() + "Content-Type: multipart/alternative;\r\n"
                        " boundary=\"------------a1B2c3D4e5F6g7H8\"\r\nContent-Language: fr\r\n\r\n"
                        "This is a multi-part message in MIME format.\r\n"
                        "--------------a1B2c3D4e5F6g7H8\r\n"
                        "Content-Type: text/plain; charset=UTF-8; format=fixed\r\n"
                        "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                        "On se retrouve au caf=C3=A9 pr=C3=A8s de la gare, vers midi=20\r\n"
                        "et demi ? J'apporte le dossier qui est tr=C3=A8s long et que je=\r\n"
                        " voulais te montrer.\r\n\r\n"
                        "--------------a1B2c3D4e5F6g7H8\r\n"
                        "Content-Type: text/html; charset=UTF-8\r\n"
                        "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                        "<html><body><p>On se retrouve au caf=C3=A9</p></body></html>\r\n"
                        "--------------a1B2c3D4e5F6g7H8--\r\n",
       "On se retrouve au caf\u00e9 pr\u00e8s de la gare, vers midi\n"
       "et demi ? J'apporte le dossier qui est tr\u00e8s long et que je voulais te montrer."},
      {"base64 ISO-8859-1 plain part",
       sent_headers() + "Content-Type: text/plain; charset=\"ISO-8859-1\"\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\n"
                        // "Très bien, à demain.\nAnn" in ISO-8859-1.
                        "VHLocyBiaWVuLCDgIGRlbWFpbi4KQW5u\r\n",
       "Tr\u00e8s bien, \u00e0 demain.\nAnn"},
      {"8bit ISO-8859-1 body read from the stored bytes",
       sent_headers() +
           "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n"
           "\r\nGr\xfc\xdf"
           "e aus K\xf6ln\r\n",
       "Gr\u00fc\u00dfe aus K\u00f6ln"},
      {"bytes the charset does not map become U+FFFD",
       sent_headers() + "Content-Type: text/plain; charset=Shift_JIS\r\n\r\n\x82\xa0 ok \x82\r\n",
       "\u3042 ok \ufffd"},
      {"undeclared charset read as UTF-8",
       sent_headers() + "Content-Type: text/plain\r\n\r\ncaf\xc3\xa9 \xff\r\n", "caf\u00e9 \ufffd"},
      {"unknown charset read as UTF-8",
       sent_headers() + "Content-Type: text/plain; charset=x-no-such\r\n\r\ncaf\xc3\xa9\r\n",
       "caf\u00e9"},
      {"transfer encoding without a Content-Type",
       sent_headers() + "Content-Transfer-Encoding: quoted-printable\r\n\r\nA=3DB=\r\nC\r\n",
       "A=BC"},
      {"HTML only, as webmail sends it",
       sent_headers() +
           "Content-Type: text/html; charset=\"utf-8\"\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
           "<!DOCTYPE html><html><head><meta charset=3D\"iso-8859-1\"><title>x</title>"
           "<style>p { margin: 0 } .x { color: red }</style></head><body>\r\n"
           "<div dir=3D\"ltr\">Hi Bob,<br><br>Fish &amp; chips at 7&nbsp;pm?&#160;"
           "Caf&eacute; &lt;Rio&gt; =E2=80=94 &#x1F600;<br></div>\r\n"
           "<div class=3D\"gmail_quote\"><div>On Sun, 14 Jan 2024, Bob wrote:<br></div>"
           "<blockquote class=3D\"gmail_quote\">Dinner?</blockquote></div>"
           "<script>alert(1)</script></body></html>\r\n",
       "Hi Bob,\n\nFish & chips at 7 pm? Caf\u00e9 <Rio> \u2014 \U0001F600"},
      {"HTML with a Thunderbird quote and signature",
       sent_headers() +
           "Content-Type: text/html; charset=UTF-8\r\n\r\n"
           "<html><head>\r\n<meta http-equiv=\"content-type\" content=\"text/html\">\r\n"
           "</head><body>\r\n<p>Yes,\r\n   sounds   good.</p>\r\n<p>Second paragraph.</p>\r\n"
           "<div class=\"moz-signature\">-- <br>Ann</div>\r\n"
           "<blockquote type=\"cite\">old text</blockquote></body></html>\r\n",
       "Yes, sounds good.\n\nSecond paragraph."},
      {"mixed: alternative body beside attachments",
       sent_headers() +
           "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
           "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
           "--inner\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe report is attached.\r\n"
           "--inner\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>The report</p>\r\n"
           "--inner--\r\n"
           "--outer\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
           "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQKJcfsj6IKNSAwIG9iago=\r\n"
           "--outer\r\nContent-Type: text/plain; charset=utf-8; name=\"notes.txt\"\r\n"
           "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\nattached notes\r\n"
           "--outer--\r\n",
       "The report is attached."},
      {"mixed: an attached text file first, then the inline body",
       sent_headers() +
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: text/plain; name=\"log.txt\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\nbG9nIGxpbmU=\r\n"
           "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: fwd\r\n\r\nforwarded text\r\n"
           "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: inline\r\n\r\n"
           "See below.\r\n--b--\r\n",
       "See below."},
      {"format=flowed, delsp=no",
       sent_headers() + "Content-Type: text/plain; charset=UTF-8; format=flowed\r\n"
                        "Content-Transfer-Encoding: 7bit\r\n\r\n"
                        "This paragraph was wrapped by the client at seventy-two columns so \r\n"
                        "that it fits.\r\n \r\n From the top, a stuffed line.\r\n\r\n"
                        "On 1/14/24 9:00 PM, Bob wrote:\r\n> Shall we \r\n> meet?\r\n",
       "This paragraph was wrapped by the client at seventy-two columns so that it fits.\n\n"
       "From the top, a stuffed line."},
      {"format=flowed, delsp=yes",
       sent_headers() + "Content-Type: text/plain; charset=UTF-8; format=flowed; delsp=yes\r\n\r\n"
                        "Zusammen \r\ngesetzt.\r\n-- \r\nAnn\r\n",
       "Zusammengesetzt."},
      {"a single part sent as an attachment",
       sent_headers() + "Content-Type: text/plain\r\n"
                        "Content-Disposition: attachment; filename=\"todo.txt\"\r\n\r\nmilk\r\n",
       std::nullopt},
      {"only an attachment",
       sent_headers() + "Content-Type: application/pdf\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n",
       std::nullopt},
  };
  expect_contents(std::begin(cases), std::end(cases));
}

TEST(MimeBody, MalformedStructureYieldsWhatItCan) {
  const BodyCase cases[] = {
      {"declared boundary never used",
       sent_headers() + "Content-Type: multipart/alternative; boundary=\"declared\"\r\n\r\n"
                        "--used\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                        "Content-Transfer-Encoding: quoted-printable\r\n\r\nHello caf=C3=A9\r\n"
                        "--used\r\nContent-Type: text/html\r\n\r\n<p>Hello</p>\r\n--used--\r\n",
       "Hello caf\u00e9"},
      {"no boundary parameter",
       sent_headers() + "Content-Type: multipart/mixed\r\n\r\n"
                        "--x\r\nContent-Type: text/plain\r\n\r\nHello there\r\n--x--\r\n",
       "Hello there"},
      {"multipart body with no parts at all",
       sent_headers() + "Content-Type: multipart/mixed; boundary=b\r\n\r\nJust text.\r\n",
       "Just text."},
      {"closing boundary cut off",
       sent_headers() + "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
                        "--b\r\nContent-Type: text/plain\r\n\r\nCut short",
       "Cut short"},
      {"base64 with garbage",
       sent_headers() + "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64"
                        "\r\n\r\nSGVs*bG8=\r\n!!\r\n",
       "Hello"},
      {"garbage Content-Type", sent_headers() + "Content-Type: ;;;\r\n\r\nStill here.\r\n",
       "Still here."},
  };
  expect_contents(std::begin(cases), std::end(cases));
}

TEST(MimeBody, FirstPlainPartOfAMultipart) {
  // A plain first part is read without the full parse; every other shape goes to the full
  // parse, and both must choose and decode the same part.
  const std::string mixed =
      sent_headers() + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  const std::string attachment =
      "--b\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--b--\r\n";
  const BodyCase cases[] = {
      {"8bit ISO-8859-1 first part, then an attachment",
       mixed +
           "Prologue text.\r\n--b\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n"
           "Content-Transfer-Encoding: 8bit\r\n\r\nGr\xFC\xDF"
           "e aus K\xF6ln\r\n" +
           attachment,
       "Gr\u00fc\u00dfe aus K\u00f6ln"},
      {"LF line ends and a folded Content-Type",
       sent_headers() +
           "Content-Type: multipart/mixed; boundary=lf\n\n--lf\nContent-Type: "
           "text/plain;\n charset=UTF-8; format=flowed\n\nSee you \nat noon.\n--lf--\n",
       "See you at noon."},
      {"a line that only begins with the delimiter stays in the text",
       mixed + "--b\r\nContent-Type: text/plain\r\n\r\nKeep\r\n--bx\r\nthis\r\n" + attachment,
       "Keep\n--bx\nthis"},
      {"inline text attached by its disposition",
       mixed + "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; "
               "filename=\"notes.txt\"\r\n\r\nAttached notes\r\n--b\r\n"
               "Content-Type: text/plain\r\n\r\nThe real text\r\n--b--\r\n",
       "The real text"},
      {"html first, plain second",
       mixed + "--b\r\nContent-Type: text/html\r\n\r\n<p>Html</p>\r\n--b\r\n"
               "Content-Type: text/plain\r\n\r\nPlain wins\r\n--b--\r\n",
       "Plain wins"},
      {"nested alternative first",
       mixed +
           "--b\r\nContent-Type: multipart/alternative; boundary=\"in\"\r\n\r\n--in\r\n"
           "Content-Type: text/plain\r\n\r\nNested text\r\n--in--\r\n" +
           attachment,
       "Nested text"},
      {"first part without a Content-Type",
       mixed + "--b\r\nContent-Transfer-Encoding: 7bit\r\n\r\nDefault type\r\n" + attachment,
       "Default type"},
      {"quoted-printable first part",
       mixed +
           "--b\r\nContent-Type: text/plain; charset=UTF-8\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=C3=A9\r\n" +
           attachment,
       "caf\u00e9"},
      {"empty first part", mixed + "--b\r\nContent-Type: text/plain\r\n\r\n" + attachment,
       std::nullopt},
  };
  expect_contents(std::begin(cases), std::end(cases));
}

TEST(MimeBody, PlainMessageKeepsItsBytes) {
  // Without MIME headers the body is the UTF-8 reading of its bytes, encodings left alone.
  const std::string message = sent_headers() +
                              "Content-Transfer-Encoding: 7bit\r\n\r\n"
                              "Price =3D 5, see <b>this</b> &amp; more.\r\nLatin \xe9 kept\r\n";
  const std::optional<SourceItem> item = mail_item_from_message("p", message);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->content, "Price =3D 5, see <b>this</b> &amp; more.\nLatin \ufffd kept");
}

TEST(MimeBody, EncodedWordSubjects) {
  struct Case {
    const char* name;
    std::string subject;
    std::string decoded;
  } cases[] = {
      {"UTF-8 base64", "=?UTF-8?B?UsOpdW5pb24gZGUgbHVuZGk=?=", "R\u00e9union de lundi"},
      {"ISO-8859-1 quoted-printable",
       "=?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?=", "Gr\u00fc\u00dfe aus K\u00f6ln"},
      {"adjacent words joined, text around kept",
       "Re: =?utf-8?q?caf=C3=A9?=\r\n =?utf-8?q?_cr=C3=A8me?= ok", "Re: caf\u00e9 cr\u00e8me ok"},
      {"lower-case charset and encoding", "=?iso-8859-1?b?4A==?= la carte", "\u00e0 la carte"},
      {"not an encoded word", "50% off =? maybe", "50% off =? maybe"},
      {"plain", "Lunch", "Lunch"},
  };
  for (const auto& c : cases) {
    const std::optional<SourceItem> item =
        mail_item_from_message("p", sent_headers(c.subject) + "\r\nHi\r\n");
    ASSERT_TRUE(item) << c.name;
    EXPECT_EQ(item->subject, c.decoded) << c.name;
  }
}

TEST(HtmlToText, Markup) {
  struct Case {
    const char* name;
    std::string html;
    std::string text;
  } cases[] = {
      {"fragment without html or body", "a<br>b", "a\nb\n\n"},
      {"lists and cells",
       "<ul><li>one</li><li>two</li></ul><table><tr><td>x</td><td>y</td></tr>"
       "</table>",
       "one\ntwo\n\nx y\n\n"},
      {"pre keeps its lines and spaces", "<pre>a  b\n  c</pre>", "a  b\n  c\n\n"},
      {"comments and unclosed tags", "<p>x<!-- hidden --> <b>y", "x y\n\n"},
      {"nested quotes prefixed", "<blockquote>a<blockquote>b</blockquote></blockquote>",
       "> a\n\n> b\n\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.name;
}

}  // namespace
}  // namespace qnl
