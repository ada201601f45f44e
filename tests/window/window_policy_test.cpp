// Which pages may call, where navigations go, and which built-ins and addresses are allowed.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shell/gtk/download_name.h"
#include "shell/gtk/host_origin.h"
#include "shell/gtk/navigation_policy.h"
#include "shell/gtk/page_permissions.h"
#include "shell/gtk/refusal_page.h"
#include "test_support.h"

namespace qnl::shell {
namespace {

TEST(HostOrigin, OnlyTheExactHostOriginCounts) {
  struct Case {
    const char* uri;
    bool host;
  };
  // The refused rows each break one part: a port, a user name, a single slash, an upper-case
  // scheme, another scheme, or the origin appearing only later in the text.
  const Case cases[] = {
      {"qnl://localhost/welcome", true},
      {"qnl://localhost", true},
      {"qnl://localhost/", true},
      {"qnl://localhost?x=1", true},
      {"qnl://localhost#top", true},
      {"qnl://localhost/connect/index.html?job=1#a", true},
      {"qnl://localhost.evil.test/welcome", false},
      {"qnl://localhost:8080/welcome", false},
      {"qnl://localhostx/", false},
      {"qnl://user@localhost/", false},
      {"qnl://other/welcome", false},
      {"qnl:/localhost/welcome", false},
      {"QNL://localhost/welcome", false},
      {"http://localhost/welcome", false},
      {"https://127.0.0.1:8000/", false},
      {"about:blank", false},
      {"data:text/html,qnl://localhost/", false},
      {"", false},
  };
  // The URI is streamed into the failure message because `EXPECT_EQ` carries on, so one run
  // reports each failing row.
  for (const Case& c : cases) EXPECT_EQ(is_host_uri(c.uri), c.host) << c.uri;
}

// A program's name comes from the system and may hold markup; the page shows it as text.
TEST(RefusalPage, TheLineIsTextAndNothingRuns) {
  const std::string page = refusal_page("port 8000 is held by <script>x&y\"</script> (pid 7)");
  // The ampersand of `x&y` becomes `&amp;` while the one in `&lt;` stays single; escaping `&`
  // after the other characters would turn `&lt;` into `&amp;lt;`.
  EXPECT_NE(page.find("<p id=\"backend-refused\">Quenloft cannot use its service: port 8000 is "
                      "held by &lt;script&gt;x&amp;y&quot;&lt;/script&gt; (pid 7).</p>"),
            std::string::npos)
      << page;
  // Searches the whole page, so it also fails if the page brings a script of its own.
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

// A path gets exactly one slash after the host, whether or not it starts with one, and an empty
// path gives the root. The last check ties the result to `is_host_uri`, so the two cannot drift
// apart.
TEST(HostOrigin, HostUrlJoinsApplicationPaths) {
  EXPECT_EQ(host_url("/welcome"), "qnl://localhost/welcome");
  EXPECT_EQ(host_url("connect"), "qnl://localhost/connect");
  EXPECT_EQ(host_url(""), "qnl://localhost/");
  EXPECT_TRUE(is_host_uri(host_url("/welcome")));
}

// Host pages load in the same window and their object URLs are saved. Web, mail and telephone
// links leave for the outside only after a user's click, and what fits none of these is refused.
TEST(NavigationPolicy, DecisionsByKindOfNavigation) {
  using V = NavigationVerdict;
  struct Case {
    const char* name;
    NavigationRequest request;
    V verdict;
  };
  // A row names just the fields that matter to it. Button 0 stands for the keyboard and is
  // accepted like button 1, while button 2 is refused. Alt or Meta stops a new-window link, yet
  // Alt on a same-window host link is still followed. Without `link_click`, even an https address
  // is refused, which covers `window.open`, scripts and forms.
  const Case cases[] = {
      {"start page", {.uri = "qnl://localhost/welcome"}, V::follow},
      {"host link",
       {.link_click = true, .mouse_button = 1, .uri = "qnl://localhost/connect"},
       V::follow},
      {"host link with Alt",
       {.link_click = true, .mouse_button = 1, .alt = true, .uri = "qnl://localhost/privacy"},
       V::follow},
      {"_blank https link",
       {.new_window = true, .link_click = true, .mouse_button = 1, .uri = "https://example.test/"},
       V::open_externally},
      {"_blank link by keyboard",
       {.new_window = true, .link_click = true, .mouse_button = 0, .uri = "http://a.test/"},
       V::open_externally},
      {"_blank mailto",
       {.new_window = true, .link_click = true, .mouse_button = 1, .uri = "mailto:a@b.test"},
       V::open_externally},
      {"_blank tel",
       {.new_window = true, .link_click = true, .mouse_button = 1, .uri = "tel:+15550100"},
       V::open_externally},
      {"_blank with Meta",
       {.new_window = true,
        .link_click = true,
        .mouse_button = 1,
        .meta = true,
        .uri = "https://example.test/"},
       V::refuse},
      {"_blank with Alt",
       {.new_window = true,
        .link_click = true,
        .mouse_button = 1,
        .alt = true,
        .uri = "https://example.test/"},
       V::refuse},
      {"_blank by middle button",
       {.new_window = true, .link_click = true, .mouse_button = 2, .uri = "https://example.test/"},
       V::refuse},
      {"_blank ftp link",
       {.new_window = true, .link_click = true, .mouse_button = 1, .uri = "ftp://example.test/"},
       V::refuse},
      {"_blank host link opens no window",
       {.new_window = true,
        .link_click = true,
        .mouse_button = 1,
        .uri = "qnl://localhost/privacy"},
       V::refuse},
      {"window.open", {.new_window = true, .uri = "https://example.test/"}, V::refuse},
      {"same-window https link",
       {.link_click = true, .mouse_button = 1, .uri = "https://example.test/"},
       V::open_externally},
      {"scripted navigation away", {.uri = "https://example.test/"}, V::refuse},
      {"form posted elsewhere", {.uri = "http://127.0.0.1:8000/v1/users/x"}, V::refuse},
      {"file address",
       {.link_click = true, .mouse_button = 1, .uri = "file:///etc/passwd"},
       V::refuse},
      {"javascript address",
       {.link_click = true, .mouse_button = 1, .uri = "javascript:alert(1)"},
       V::refuse},
      {"other host on the scheme",
       {.link_click = true, .mouse_button = 1, .uri = "qnl://evil/welcome"},
       V::refuse},
      {"about:blank frame", {.uri = "about:blank"}, V::refuse},
      {"host page's object URL",
       {.uri = "blob:qnl://localhost/3f0c1a52-6f1e-4c1b-9d8e-2a1b3c4d5e6f"},
       V::save},
      {"host page's object URL by link",
       {.link_click = true, .mouse_button = 1, .uri = "blob:qnl://localhost/1"},
       V::save},
      {"object URL in a new window",
       {.new_window = true, .uri = "blob:qnl://localhost/1"},
       V::refuse},
      {"object URL of another origin", {.uri = "blob:https://example.test/1"}, V::refuse},
      {"object URL of a look-alike host", {.uri = "blob:qnl://localhost.evil/1"}, V::refuse},
  };
  for (const Case& c : cases) EXPECT_EQ(decide_navigation(c.request), c.verdict) << c.name;
}

TEST(DownloadName, SavesUnderTheFolderWithoutOverwriting) {
  // The folder need not exist, as the callback below answers from each row's `taken` set instead
  // of the disk.
  const std::filesystem::path folder = "/home/u/Downloads";
  // Numbering goes before the extension and takes the first free number: with `a.zip`, `a (1).zip`
  // and `a (2).zip` taken, the result is `a (3).zip`. The leading dot of `.profile` starts no
  // extension, so its number goes at the end. Directory parts are cut off, each control character
  // becomes `_`, and a name with nothing usable left becomes `download`.
  struct Case {
    const char* name;
    std::string suggested;
    std::set<std::string> taken;
    std::string expected;
  } cases[] = {
      {"free name", "personal_model_bundle.zip", {}, "personal_model_bundle.zip"},
      {"taken name is numbered",
       "personal_model_bundle.zip",
       {"personal_model_bundle.zip"},
       "personal_model_bundle (1).zip"},
      {"next free number", "a.zip", {"a.zip", "a (1).zip", "a (2).zip"}, "a (3).zip"},
      {"no extension", "notes", {"notes"}, "notes (1)"},
      {"dot file keeps its name whole", ".profile", {".profile"}, ".profile (1)"},
      {"directories are dropped", "../../etc/passwd", {}, "passwd"},
      {"backslash directories too", "..\\evil.zip", {}, "evil.zip"},
      {"dots only", "..", {}, "download"},
      {"empty", "", {}, "download"},
      {"control characters", std::string("a\nb\x7f.zip"), {}, "a_b_.zip"},
  };
  for (const Case& c : cases) {
    // Only names directly inside `folder` count as taken, so a candidate built elsewhere would
    // look free and then fail the comparison below.
    const auto path = download_path(folder, c.suggested, [&](const std::filesystem::path& p) {
      return p.parent_path() == folder && c.taken.contains(p.filename().string());
    });
    // Must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(path) << c.name;
    EXPECT_EQ(*path, folder / c.expected) << c.name;
  }
  // With every name taken the search ends with an empty result instead of going on forever.
  EXPECT_FALSE(download_path(folder, "x", [](const std::filesystem::path&) { return true; }));
}

// The saved bundle holds the person's writing: its file is owner-only from the start, even
// under a permissive umask, and nothing already there is taken over.
TEST(DownloadName, SavedFilesAreTheOwnersAlone) {
  qnl::testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "personal_model_bundle.zip";
  // A mask of 022 would leave an ordinary new file at 0644, so the 0600 expected below has to come
  // from the function itself. The mask belongs to the whole process and is put back before the
  // first assertion, which could leave the test early.
  const mode_t previous = ::umask(022);
  const Status reserved = reserve_private_file(file);
  ::umask(previous);
  ASSERT_TRUE(reserved.ok()) << reserved.error().message;
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Reserving creates an empty file, which holds the name until the content is written.
  EXPECT_EQ(info.st_size, 0);
  EXPECT_FALSE(reserve_private_file(file).ok());  // never over an existing file
  const std::filesystem::path link = dir.path() / "link.zip";
  std::filesystem::create_symlink(file, link);
  // The link leads to a file that exists; reserving must fail on the link's own name and not write
  // through it.
  EXPECT_FALSE(reserve_private_file(link).ok());

  // A file its writer made readable by others is made private again.
  const std::filesystem::path other = dir.path() / "other.zip";
  // The content is arbitrary; the file only has to exist with wider permissions, here 0644, for
  // `make_owner_only` to narrow to 0600.
  qnl::testing::write_file(other, "PK");
  ::chmod(other.c_str(), 0644);
  ASSERT_TRUE(make_owner_only(other).ok());
  ASSERT_EQ(::stat(other.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A missing file is reported as an error, so a caller cannot take it for one made private.
  EXPECT_FALSE(make_owner_only(dir.path() / "missing.zip").ok());
}

// Three things must hold together: a listed command, the label `main` and a host page. The rows
// after the three accepted ones break one of them at a time.
TEST(PagePermissions, AllowListAppliesToTheMainWindowOnHostPages) {
  struct Case {
    const char* command;
    const char* label;
    bool host_origin;
    std::optional<Builtin> allowed;
  };
  // Commands are compared whole and by case, so `OPEN`, a trailing space or a missing `plugin:` is
  // enough to refuse. Another command of a listed plugin, such as `plugin:shell|execute`, gains
  // nothing from its neighbour.
  const Case cases[] = {
      {"plugin:dialog|open", "main", true, Builtin::dialog_open},
      {"plugin:opener|open_url", "main", true, Builtin::opener_open_url},
      {"plugin:shell|open", "main", true, Builtin::shell_open},
      {"plugin:dialog|open", "main", false, std::nullopt},
      {"plugin:dialog|open", "second", true, std::nullopt},
      {"plugin:dialog|open", "", true, std::nullopt},
      {"plugin:window|create", "main", true, std::nullopt},
      {"plugin:webview|create_webview_window", "main", true, std::nullopt},
      {"plugin:fs|read_text_file", "main", true, std::nullopt},
      {"plugin:shell|execute", "main", true, std::nullopt},
      {"plugin:process|exit", "main", true, std::nullopt},
      {"plugin:dialog|OPEN", "main", true, std::nullopt},
      {"plugin:dialog|open ", "main", true, std::nullopt},
      {"dialog|open", "main", true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allowed_builtin(c.command, c.label, c.host_origin), c.allowed)
        << c.command << " on " << c.label << (c.host_origin ? " (host)" : " (remote)");
  }
  // This asks only whether a name has the built-in form, not whether it is allowed:
  // `plugin:window|create` passes here but is refused in the table above. The prefix must stand at
  // the very start.
  EXPECT_TRUE(is_builtin_name("plugin:window|create"));
  EXPECT_FALSE(is_builtin_name("ping"));
  EXPECT_FALSE(is_builtin_name("xplugin:dialog|open"));
}

TEST(PagePermissions, UrlOpenerScope) {
  struct Case {
    // A `std::string` rather than a C string, so that the last row keeps its zero byte: 21
    // characters of address, the zero and `evil` make the 26 given.
    std::string url;
    bool allowed;
  };
  // Schemes are matched by case from the first character, so `HTTPS:` and a leading space are
  // refused. A mail address may carry `subject` and `body`, but one other field, such as `cc` or
  // `attach`, refuses the whole URL.
  const Case cases[] = {
      {"https://example.test/a?b=c", true},
      {"http://example.test", true},
      {"mailto:someone@example.test", true},
      {"tel:+15550100", true},
      {"https://", true},  // the pattern is "https://*", which an empty rest matches
      {"mailto:a@b.test?subject=Hi&body=There", true},
      {"mailto:a@b.test?attach=/etc/passwd", false},
      {"mailto:a@b.test?subject=Hi&cc=c@d.test", false},
      {"ftp://example.test/file", false},
      {"file:///etc/passwd", false},
      {"HTTPS://example.test/", false},
      {"javascript:alert(1)", false},
      {"qnl://localhost/welcome", false},
      {" https://example.test/", false},
      {"", false},
      {std::string("https://example.test/\0evil", 26), false},
  };
  for (const Case& c : cases) EXPECT_EQ(url_opener_allows(c.url), c.allowed) << c.url;
}

TEST(PagePermissions, ShellOpenScope) {
  struct Case {
    std::string target;
    bool allowed;
  };
  // Mail fields are checked by name without regard to case, so `SUBJECT` passes. An empty query or
  // a trailing `&` is harmless, but an empty name, an encoded one like `%61ttach`, or a `;` used
  // to add a field is refused. Line breaks, zero bytes and bytes that are not UTF-8 also refuse
  // the target.
  const Case cases[] = {
      {"https://example.test/", true},
      {"http://a.b", true},
      {"mailto:someone@example.test", true},
      {"tel:5550100", false},  // only mail and web addresses
      {"mailto:ab", true},     // \w+ then any one character
      {"mailto:a@b.c?subject=Hello%20there&body=Hi", true},
      {"mailto:a@b.c?SUBJECT=x&Body=y&", true},
      {"mailto:a@b.c?", true},
      {"mailto:a@b.c?attach=/etc/passwd", false},
      {"mailto:a@b.c?Attachment=%2Fetc%2Fpasswd", false},
      {"mailto:a@b.c?subject=x&attach=/etc/passwd", false},
      {"mailto:a@b.c?subject=x;attach=/etc/passwd", false},
      {"mailto:a@b.c?%61ttach=/etc/passwd", false},
      {"mailto:a@b.c?bcc=d@e.f", false},
      {"mailto:a@b.c?=x", false},
      {"https://example.test/?attach=/etc/passwd", true},  // only mail clients read it
      {"mailto:a", false},
      {"https://", false},
      {"https://x", false},
      {"https:///path", false},
      {"tel:+15550100", false},  // '+' is not a word character
      {"http://\nexample", false},
      {"ftp://example.test/", false},
      {"file:///etc/passwd", false},
      {"xhttps://example.test/", false},
      {"", false},
      {std::string("https://a\0b", 11), false},
      {"https://a\xff\xfe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_open_allows(c.target), c.allowed) << c.target;
}

TEST(PagePermissions, ShellOpenScopeHandlesLongTargets) {
  // A backtracking matcher would recurse once per character here.
  const std::string target = "https://a" + std::string(1 << 20, 'b');
  // Just over a million characters, enough to exhaust the stack if each cost a call. The second
  // check sends the same length down the refusing path.
  EXPECT_TRUE(shell_open_allows(target));
  EXPECT_FALSE(shell_open_allows("ftp://" + std::string(1 << 20, 'b')));
}

}  // namespace
}  // namespace qnl::shell
