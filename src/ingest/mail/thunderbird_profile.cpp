#include "ingest/mail/thunderbird_profile.h"

#include <optional>

#include "common/unicode_text.h"

namespace qnl {

namespace {

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Calls `take` with each line of `text`, without its line end.
template <typename Take>
void each_line(std::string_view text, Take take) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    take(trim_ascii(text.substr(pos, end - pos)));
    pos = end + 1;
  }
}

// True when every "/"-separated segment of `path` is a name (not empty, ".", or "..").
bool plain_segments(std::string_view path) {
  if (path.empty()) return false;
  size_t pos = 0;
  while (true) {
    const size_t slash = path.find('/', pos);
    const std::string_view segment =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find('\0') != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}

std::string join(std::string dir, std::string_view relative) {
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  dir.append(relative);
  return dir;
}

// A profile or account folder from a path a settings file gives: relative ones below `base`,
// absolute ones only below `home`.
std::optional<std::string> settled_path(std::string_view path, const std::string& base,
                                        const std::string& home) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (!path.empty() && path.front() == '/') {
    if (home.empty() || home == "/") return std::nullopt;
    std::string_view home_view(home);
    while (home_view.size() > 1 && home_view.back() == '/') home_view.remove_suffix(1);
    if (!path.starts_with(home_view) || path.size() <= home_view.size() + 1 ||
        path[home_view.size()] != '/' || !plain_segments(path.substr(home_view.size() + 1))) {
      return std::nullopt;
    }
    return std::string(path);
  }
  if (!plain_segments(path)) return std::nullopt;
  return join(base, path);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// A JavaScript string literal at the start of `text` (after any white space); `text` is left
// after it. nullopt when there is none or it is not closed.
std::optional<std::string> string_literal(std::string_view& text) {
  text = trim_ascii(text);
  if (text.empty() || (text.front() != '"' && text.front() != '\'')) return std::nullopt;
  const char quote = text.front();
  std::string out;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == quote) {
      text.remove_prefix(i + 1);
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    const char e = text[i];
    if (e == 'n') {
      out.push_back('\n');
    } else if (e == 't') {
      out.push_back('\t');
    } else if (e == 'r') {
      out.push_back('\r');
    } else if (e == 'u' && i + 4 < text.size()) {
      uint32_t code_point = 0;
      bool hex = true;
      for (size_t k = 1; k <= 4; ++k) {
        const int v = hex_value(text[i + k]);
        if (v < 0) hex = false;
        code_point = code_point * 16 + static_cast<uint32_t>(v < 0 ? 0 : v);
      }
      if (!hex) return std::nullopt;
      i += 4;
      // A lone surrogate is no character; the names read here never carry one.
      if (code_point >= 0xD800 && code_point <= 0xDFFF) code_point = 0xFFFD;
      append_utf8(out, code_point);
    } else {
      out.push_back(e);
    }
  }
  return std::nullopt;
}

// The account settings of one mail.server.<key>.* group.
struct Server {
  std::string type;
  std::string host;
  std::string user;
  std::string directory;  // absolute folder, or empty
};

// "mail.<group>.<key>.<field>" split into key and field; false for other names.
bool group_member(std::string_view name, std::string_view group, std::string& key,
                  std::string& field) {
  if (!name.starts_with(group)) return false;
  name.remove_prefix(group.size());
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  key = std::string(name.substr(0, dot));
  field = std::string(name.substr(dot + 1));
  return true;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string> thunderbird_profile_paths(std::string_view ini, const std::string& root,
                                                   const std::string& home) {
  std::vector<std::string> paths;
  bool in_profile = false;
  std::string path;
  bool has_path = false;
  const auto flush = [&] {
    if (in_profile && has_path) {
      if (auto settled = settled_path(path, root, home)) paths.push_back(std::move(*settled));
    }
    has_path = false;
  };
  each_line(ini, [&](std::string_view line) {
    if (line.starts_with('[')) {
      flush();
      in_profile = line.starts_with("[Profile");
      return;
    }
    const size_t equals = line.find('=');
    if (!in_profile || equals == std::string_view::npos) return;
    const std::string_view key = trim_ascii(line.substr(0, equals));
    const std::string_view value = trim_ascii(line.substr(equals + 1));
    // IsRelative is not needed: a relative path never begins with "/", an absolute one does.
    if (key == "Path") {
      path = std::string(value);
      has_path = true;
    }
  });
  flush();
  return paths;
}

std::map<std::string, std::string> read_user_prefs(std::string_view prefs_js) {
  std::map<std::string, std::string> prefs;
  each_line(prefs_js, [&](std::string_view line) {
    if (!line.starts_with("user_pref(")) return;
    line.remove_prefix(10);
    std::optional<std::string> name = string_literal(line);
    if (!name) return;
    line = trim_ascii(line);
    if (!line.starts_with(',')) return;
    line.remove_prefix(1);
    std::optional<std::string> value;
    const std::string_view rest = trim_ascii(line);
    if (rest.starts_with('"') || rest.starts_with('\'')) {
      value = string_literal(line);
      line = trim_ascii(line);
    } else {
      const size_t close = rest.find(')');
      if (close == std::string_view::npos) return;
      value = std::string(trim_ascii(rest.substr(0, close)));
      line = rest.substr(close);
    }
    if (!value || !line.starts_with(')')) return;
    prefs[std::move(*name)] = std::move(*value);
  });
  return prefs;
}

ThunderbirdAccounts thunderbird_accounts(const std::map<std::string, std::string>& prefs,
                                         const std::string& profile_dir, const std::string& home) {
  ThunderbirdAccounts accounts;
  std::map<std::string, Server> servers;
  std::map<std::string, std::string> fcc_folders;
  std::set<std::string> fcc_off;
  std::string key;
  std::string field;
  for (const auto& [name, value] : prefs) {
    if (group_member(name, "mail.identity.", key, field)) {
      if (field == "useremail" && !value.empty()) accounts.identities.insert(to_lower_ascii(value));
      if (field == "fcc_folder") fcc_folders[key] = value;
      if (field == "fcc" && value == "false") fcc_off.insert(key);
    } else if (group_member(name, "mail.server.", key, field)) {
      Server& server = servers[key];
      if (field == "type") server.type = value;
      if (field == "hostname") server.host = value;
      if (field == "userName") server.user = value;
      if (field == "directory-rel" && value.starts_with("[ProfD]")) {
        if (auto dir = settled_path(std::string_view(value).substr(7), profile_dir, home)) {
          server.directory = std::move(*dir);
        }
      }
      if (field == "directory" && server.directory.empty() && value.starts_with('/')) {
        if (auto dir = settled_path(value, profile_dir, home)) server.directory = std::move(*dir);
      }
    }
  }
  for (const auto& [identity, uri] : fcc_folders) {
    if (fcc_off.count(identity) != 0) continue;
    const size_t scheme_end = uri.find("://");
    if (scheme_end == std::string::npos) continue;
    const std::string scheme = to_lower_ascii(std::string_view(uri).substr(0, scheme_end));
    if (scheme != "mailbox" && scheme != "imap") continue;
    const std::string_view rest = std::string_view(uri).substr(scheme_end + 3);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view authority = rest.substr(0, slash);
    const size_t at = authority.rfind('@');
    const std::string user =
        at == std::string_view::npos ? "" : percent_decode(authority.substr(0, at));
    const std::string host =
        percent_decode(at == std::string_view::npos ? authority : authority.substr(at + 1));
    const std::string folder = percent_decode(rest.substr(slash + 1));
    if (!plain_segments(folder) || host.empty() || !plain_segments(host)) continue;

    std::string directory;
    for (const auto& [server_key, server] : servers) {
      const bool imap = server.type == "imap";
      if (imap != (scheme == "imap") || !equals_ignoring_ascii_case(server.host, host)) continue;
      if (!user.empty() && server.user != user) continue;
      directory = server.directory;
      if (!directory.empty()) break;
    }
    if (directory.empty()) {
      directory = join(join(profile_dir, scheme == "imap" ? "ImapMail" : "Mail"), host);
    }
    std::string path = directory;
    size_t pos = 0;
    while (true) {
      const size_t next = folder.find('/', pos);
      const std::string_view segment = std::string_view(folder).substr(
          pos, next == std::string::npos ? std::string::npos : next - pos);
      path = join(std::move(path), segment);
      if (next == std::string::npos) break;
      path += ".sbd";
      pos = next + 1;
    }
    accounts.sent_folders.push_back(std::move(path));
  }
  return accounts;
}

}  // namespace qnl
