#include "extract/docx_text.h"

#include <pugixml.hpp>
#include <zip.h>

#include <memory>

namespace qnl::backend {
namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string_view local_name(const char* name) {
  std::string_view n(name);
  const size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

class BodyWalker {
 public:
  std::string text;

  void walk(const pugi::xml_node& node) {
    // Real documents nest a few dozen levels; the bound keeps hostile ones off the stack's end.
    if (depth_ >= kMaxDepth) return;
    ++depth_;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) visit(child);
    --depth_;
  }

 private:
  static constexpr int kMaxDepth = 256;

  void visit(const pugi::xml_node& node) {
    if (node.type() != pugi::node_element) return;
    const std::string_view name = local_name(node.name());
    if (name == "p") {
      // Paragraphs nest (text boxes inside a run); each one becomes its own paragraph.
      std::string outer = std::move(current_);
      current_.clear();
      walk(node);
      flush();
      current_ = std::move(outer);
      return;
    }
    if (name == "t") {
      current_ += node.text().get();
      return;
    }
    if (name == "tab") {
      current_ += '\t';
      return;
    }
    if (name == "br" || name == "cr") {
      current_ += '\n';
      return;
    }
    if (name == "Fallback" || name == "delText" || name == "instrText" || name == "del") return;
    walk(node);
  }

  void flush() {
    if (current_.find_first_not_of(" \t\n") == std::string::npos) {
      current_.clear();
      return;
    }
    if (!text.empty()) text += "\n\n";
    text += current_;
    current_.clear();
  }

  std::string current_;
  int depth_ = 0;
};

}  // namespace

Result<std::string> document_xml_to_text(std::string_view xml) {
  pugi::xml_document doc;
  const auto parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!parsed) return CommandError::read_error(std::string("word/document.xml is not XML: ") + parsed.description());
  BodyWalker walker;
  walker.walk(doc);
  return std::move(walker.text);
}

Result<std::string> docx_to_text(std::string_view bytes, size_t max_xml_bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return CommandError::read_error("not a readable Word document");
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    zip_error_fini(&error);
    return CommandError::read_error("not a readable Word document (not a zip archive)");
  }
  zip_error_fini(&error);
  const zip_int64_t index = zip_name_locate(archive.get(), "word/document.xml", 0);
  if (index < 0) return CommandError::read_error("not a Word document (no word/document.xml)");
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
    return CommandError::read_error("unreadable word/document.xml");
  }
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > max_xml_bytes) {
    return CommandError::read_error("word/document.xml is too large");
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!file) return CommandError::read_error("unreadable word/document.xml");
  // The stated size may lie; read in chunks and stop at the bound whatever it says.
  std::string xml;
  char buffer[64 * 1024];
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) return CommandError::read_error("unreadable word/document.xml (damaged zip data)");
    if (n == 0) break;
    xml.append(buffer, static_cast<size_t>(n));
    if (xml.size() > max_xml_bytes) return CommandError::read_error("word/document.xml is too large");
  }
  return document_xml_to_text(xml);
}

}  // namespace qnl::backend
