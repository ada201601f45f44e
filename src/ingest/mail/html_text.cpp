#include "ingest/mail/html_text.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>

#include "ingest/mail/mime_library.h"

namespace qnl {

namespace {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

bool is_name(const xmlNode* node, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (xmlStrcasecmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0) return true;
  }
  return false;
}

// Elements whose text is no part of what the reader sees.
bool is_hidden(const xmlNode* node) {
  return is_name(node, {"script", "style", "head", "title", "noscript", "template", "object"});
}

// Elements set off from the text around them by a blank line.
bool is_paragraph(const xmlNode* node) {
  return is_name(node, {"p", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "table", "blockquote",
                        "pre", "hr"});
}

// Elements that begin and end on a line of their own.
bool is_block(const xmlNode* node) {
  return is_name(node, {"div", "li", "tr", "dt", "dd", "section", "article", "header", "footer",
                        "address", "center", "form", "fieldset", "dl", "body"});
}

// Collects text as lines; white space is kept as one pending space between words.
class TextWriter {
 public:
  void text(std::string_view chars) {
    for (size_t i = 0; i < chars.size(); ++i) {
      const char c = chars[i];
      // A no-break space separates words like a space; editors write it for runs of spaces.
      const bool nbsp = c == '\xC2' && i + 1 < chars.size() && chars[i + 1] == '\xA0';
      if (pre_depth_ > 0) {
        if (c == '\r') continue;
        if (c == '\n') {
          line_break();
          continue;
        }
      }
      if (nbsp ||
          (pre_depth_ == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'))) {
        if (nbsp) ++i;
        if (pre_depth_ > 0) {
          put(' ');
        } else {
          space_pending_ = true;
        }
        continue;
      }
      put(c);
    }
  }

  void line_break() {
    // "-- " ends with a space that HTML's white space rules cannot keep; the signature cut
    // needs it.
    if (std::string_view(out_).substr(line_start_) == "--") out_.push_back(' ');
    out_.push_back('\n');
    line_start_ = out_.size();
    at_line_start_ = true;
    space_pending_ = false;
  }

  void end_line() {
    if (!at_line_start_) line_break();
  }

  void paragraph_break() {
    end_line();
    if (!out_.empty() && !std::string_view(out_).ends_with("\n\n")) out_.push_back('\n');
    line_start_ = out_.size();
  }

  void space() { space_pending_ = true; }
  void enter_quote() { ++quote_depth_; }
  void leave_quote() { --quote_depth_; }
  void enter_pre() { ++pre_depth_; }
  void leave_pre() { --pre_depth_; }
  std::string take() { return std::move(out_); }

 private:
  void put(char c) {
    if (at_line_start_) {
      if (quote_depth_ > 0) out_.append("> ");
      at_line_start_ = false;
    } else if (space_pending_) {
      out_.push_back(' ');
    }
    space_pending_ = false;
    out_.push_back(c);
  }

  std::string out_;
  size_t line_start_ = 0;
  bool at_line_start_ = true;
  bool space_pending_ = false;
  int quote_depth_ = 0;
  int pre_depth_ = 0;
};

void open_element(const xmlNode* node, TextWriter& out) {
  if (is_name(node, {"br"})) {
    out.line_break();
  } else if (is_paragraph(node)) {
    out.paragraph_break();
  } else if (is_block(node)) {
    out.end_line();
  } else if (is_name(node, {"td", "th"})) {
    out.space();
  }
  if (is_name(node, {"blockquote"})) out.enter_quote();
  if (is_name(node, {"pre"})) out.enter_pre();
}

void close_element(const xmlNode* node, TextWriter& out) {
  if (is_name(node, {"blockquote"})) out.leave_quote();
  if (is_name(node, {"pre"})) out.leave_pre();
  if (is_paragraph(node)) {
    out.paragraph_break();
  } else if (is_block(node)) {
    out.end_line();
  }
}

}  // namespace

std::string html_to_text(std::string_view html) {
  if (html.empty() || html.size() > static_cast<size_t>(INT_MAX)) return {};
  init_mime_library();
  // The body was already converted to UTF-8, so a <meta charset> in it must not win.
  const std::unique_ptr<xmlDoc, DocFree> doc(htmlReadMemory(
      html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
      HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET));
  if (!doc) return {};

  TextWriter out;
  // Walked without recursion: the nesting depth is the sender's to choose.
  const xmlNode* const top = reinterpret_cast<const xmlNode*>(doc.get());
  const xmlNode* node = doc->children;
  while (node) {
    bool descend = false;
    if (node->type == XML_ELEMENT_NODE) {
      if (!is_hidden(node)) {
        open_element(node, out);
        descend = node->children != nullptr;
        if (!descend) close_element(node, out);
      }
    } else if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      if (node->content) out.text(reinterpret_cast<const char*>(node->content));
    }
    if (descend) {
      node = node->children;
      continue;
    }
    while (node && !node->next) {
      node = node->parent;
      if (!node || node == top) {
        node = nullptr;
        break;
      }
      if (node->type == XML_ELEMENT_NODE) close_element(node, out);
    }
    if (node) node = node->next;
  }
  return out.take();
}

}  // namespace qnl
