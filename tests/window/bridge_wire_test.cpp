// The page-call wire form and the file-open dialog's arguments and answer.
#include <gtest/gtest.h>

#include <string>

#include "shell/gtk/bridge_protocol.h"
#include "shell/gtk/open_dialog_options.h"

namespace qnl::shell {
namespace {

// Covers what a page message must look like to become a call: a JSON object with a string
// "command". The args are not checked at this stage, so even an array passes through.
TEST(BridgeProtocol, DecodesCalls) {
  struct Case {
    const char* name;
    std::string message;
    bool valid;
    std::string command;
    std::string args;  // compact JSON
  };
  const Case cases[] = {
      {"plain", R"({"command":"ping","args":{}})", true, "ping", "{}"},
      {"args kept in order", R"({"command":"ingest_notes","args":{"userId":"u","limit":3}})", true,
       "ingest_notes", R"({"userId":"u","limit":3})"},
      {"missing args is an empty object", R"({"command":"ping"})", true, "ping", "{}"},
      {"non-object args pass through", R"({"command":"ping","args":[1,2]})", true, "ping", "[1,2]"},
      {"unicode command kept", R"({"command":"p\u00efng"})", true, "p\xc3\xafng", "{}"},
      {"extra keys ignored", R"({"command":"ping","id":7})", true, "ping", "{}"},
      {"command not a string", R"({"command":5})", false, "", ""},
      {"no command", R"({"args":{}})", false, "", ""},
      {"array", R"(["ping"])", false, "", ""},
      {"bare string", R"("ping")", false, "", ""},
      {"truncated", R"({"command":"ping")", false, "", ""},
      {"empty", "", false, "", ""},
      {"invalid UTF-8", "{\"command\":\"p\xff\"}", false, "", ""},
      {"lone surrogate", R"({"command":"\ud800"})", false, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<BridgeCall> call = decode_bridge_call(c.message);
    // ASSERT ends the test on a mismatch, so the dereferences below are reached only with a
    // decoded call.
    ASSERT_EQ(call.has_value(), c.valid) << c.name;
    if (!call) continue;
    EXPECT_EQ(call->command, c.command) << c.name;
    // Comparing the dumped text rather than JSON values also checks key order, as "userId" must
    // stay ahead of "limit".
    EXPECT_EQ(call->args.dump(), c.args) << c.name;
  }
}

TEST(BridgeProtocol, EncodesAnswers) {
  struct Case {
    const char* name;
    bool ok;
    OrderedJson value;
    std::string text;
  };
  // The keys go in as source, source_id, items_ingested. Sorted output would put items_ingested
  // first, so the expected text fails if the encoder loses the insertion order.
  OrderedJson report = OrderedJson::object();
  report["source"] = "text";
  report["source_id"] = "notes";
  report["items_ingested"] = 2;
  OrderedJson error = OrderedJson::object();
  error["kind"] = "not_found";
  // The last row holds the byte FF, which cannot occur in UTF-8. It must come out as EF BF BD, the
  // replacement character U+FFFD, so that a path with odd bytes still gets an answer.
  const Case cases[] = {
      {"text result", true, "pong", R"({"ok":true,"value":"pong"})"},
      {"null result", true, nullptr, R"({"ok":true,"value":null})"},
      {"report keeps key order", true, report,
       R"({"ok":true,"value":{"source":"text","source_id":"notes","items_ingested":2}})"},
      {"error object", false, error, R"({"ok":false,"value":{"kind":"not_found"}})"},
      {"error text", false, "command x not found", R"({"ok":false,"value":"command x not found"})"},
      {"invalid UTF-8 replaced, not thrown", true, std::string("/home/a\xff.md"),
       "{\"ok\":true,\"value\":\"/home/a\xef\xbf\xbd.md\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_bridge_answer(c.ok, c.value), c.text) << c.name;
}

// The wording is compared exactly, including a command name that contains ':' and '|', which must
// appear unchanged.
TEST(BridgeProtocol, ShellErrorTexts) {
  EXPECT_EQ(command_not_found("nope"), "command nope not found");
  EXPECT_EQ(command_not_allowed("plugin:window|create"),
            "command plugin:window|create not allowed");
}

// Checks how loosely shaped page arguments become typed options: the fields may sit at the top
// level or under "options", and an explicit null counts as absent.
TEST(OpenDialogOptions, DecodesThePagesArguments) {
  struct Case {
    const char* name;
    const char* args;
    bool valid;
    bool multiple;
    // The number of filters expected; only the first one has its extensions compared.
    std::size_t filters;
    std::string first_extensions;  // joined with ','
  };
  // A leading dot is dropped, so ".md" becomes "md". A lone "*" means any file and is accepted,
  // but '*' within a longer extension is refused, as are brackets and slashes. These characters
  // have a meaning in glob patterns or paths, and an extension is later turned into a pattern.
  const Case cases[] = {
      {"documents picker",
       R"({"multiple":true,"filters":[{"name":"Documents","extensions":["pdf","docx","txt","md"]}]})",
       true, true, 1, "pdf,docx,txt,md"},
      {"nested options",
       R"({"options":{"multiple":true,"filters":[{"name":"D","extensions":[".md"]}]}})", true, true,
       1, "md"},
      {"defaults", "{}", true, false, 0, ""},
      {"null options", R"({"options":null,"multiple":true})", true, true, 0, ""},
      {"nulls are absent", R"({"multiple":null,"title":null,"filters":null})", true, false, 0, ""},
      {"any file", R"({"filters":[{"name":"All","extensions":["*"]}]})", true, false, 1, "*"},
      {"filter without name", R"({"filters":[{"extensions":["txt"]}]})", true, false, 1, "txt"},
      {"multiple not a boolean", R"({"multiple":"yes"})", false, false, 0, ""},
      {"filters not an array", R"({"filters":{"name":"x"}})", false, false, 0, ""},
      {"filter without extensions", R"({"filters":[{"name":"x"}]})", false, false, 0, ""},
      {"extension not a string", R"({"filters":[{"name":"x","extensions":[1]}]})", false, false, 0,
       ""},
      {"glob in extension", R"({"filters":[{"name":"x","extensions":["t*t"]}]})", false, false, 0,
       ""},
      {"bracket in extension", R"({"filters":[{"name":"x","extensions":["[a]"]}]})", false, false,
       0, ""},
      {"slash in extension", R"({"filters":[{"name":"x","extensions":["a/b"]}]})", false, false, 0,
       ""},
      {"empty extension", R"({"filters":[{"name":"x","extensions":[""]}]})", false, false, 0, ""},
      {"non-ASCII extension", R"({"filters":[{"name":"x","extensions":["\u00e9"]}]})", false, false,
       0, ""},
      {"title not a string", R"({"title":7})", false, false, 0, ""},
      {"options not an object", R"({"options":[1]})", false, false, 0, ""},
      {"args not an object", "[1]", false, false, 0, ""},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so each row starts from default options and nothing carries over
    // from the row before.
    OpenDialogOptions options;
    Status decoded = decode_open_dialog_options(OrderedJson::parse(c.args), options);
    ASSERT_EQ(decoded.ok(), c.valid) << c.name << ": " << (decoded ? "" : decoded.error().message);
    if (!c.valid) {
      // Each refusal has to name the command it came from, since the message is all the caller has
      // to go on.
      EXPECT_NE(decoded.error().message.find("plugin:dialog|open"), std::string::npos) << c.name;
      continue;
    }
    EXPECT_EQ(options.multiple, c.multiple) << c.name;
    ASSERT_EQ(options.filters.size(), c.filters) << c.name;
    // Without this, the index 0 below would read past the end of an empty list.
    if (c.filters == 0) continue;
    // Joins with commas between items only: "pdf" and "docx" give "pdf,docx".
    std::string joined;
    for (const auto& extension : options.filters[0].extensions)
      joined += (joined.empty() ? "" : ",") + extension;
    EXPECT_EQ(joined, c.first_extensions) << c.name;
  }
}

// Both inputs are well formed and fail on size alone. The values lie beyond the limits without
// fixing where those are: 40 filters are too many, and so are 1000 characters of title.
TEST(OpenDialogOptions, TooManyFiltersOrLongTextsAreRefused) {
  OrderedJson many = OrderedJson::object();
  many["filters"] = OrderedJson::array();
  for (int i = 0; i < 40; ++i) many["filters"].push_back({{"name", "f"}, {"extensions", {"txt"}}});
  OpenDialogOptions options;
  EXPECT_FALSE(decode_open_dialog_options(many, options).ok());

  OrderedJson long_title = {{"title", std::string(1000, 't')}};
  // A second options object keeps this check independent of whatever the refused call above left
  // behind.
  OpenDialogOptions other;
  EXPECT_FALSE(decode_open_dialog_options(long_title, other).ok());
}

// Each letter turns into a bracket pair holding both cases, so "mp3" gives "*.[mM][pP]3" and
// matches "MP3" too. Digits, dots and plus signs are copied as they are. The lone "*" stays "*":
// with the usual "*." in front it would miss files that have no extension.
TEST(OpenDialogOptions, ExtensionPatternsIgnoreCase) {
  struct Case {
    const char* extension;
    const char* pattern;
  };
  const Case cases[] = {
      {"pdf", "*.[pP][dD][fF]"}, {"MD", "*.[mM][dD]"}, {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
      {"mp3", "*.[mM][pP]3"},    {"*", "*"},           {"c++", "*.[cC]++"},
  };
  for (const Case& c : cases) EXPECT_EQ(extension_pattern(c.extension), c.pattern) << c.extension;
}

// The second argument says whether several files could be chosen, and it decides the shape rather
// than the number of paths: one path is a plain string without it and an array of one with it. An
// empty choice is null in both cases, not an empty array.
TEST(OpenDialogOptions, AnswerShape) {
  EXPECT_EQ(open_dialog_answer({}, true), nullptr);
  EXPECT_EQ(open_dialog_answer({}, false), nullptr);
  EXPECT_EQ(open_dialog_answer({"/a.md"}, false), "/a.md");
  EXPECT_EQ(open_dialog_answer({"/a.md"}, true).dump(), R"(["/a.md"])");
  EXPECT_EQ(open_dialog_answer({"/a.md", "/b.pdf"}, true).dump(), R"(["/a.md","/b.pdf"])");
}

}  // namespace
}  // namespace qnl::shell
