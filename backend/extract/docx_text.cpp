#include "extract/docx_text.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace qnl::backend {
namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct ParserFreer {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

std::string_view local_name(const char* name) {
  std::string_view n(name);
  const size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Collects the body text while the XML streams past, so memory follows the text, not the
// markup: paragraphs (they nest: text boxes inside a run each become their own), w:t text,
// tabs and breaks; deleted text and drawing fallbacks are skipped.
class BodyReader {
 public:
  BodyReader() : parser_(XML_ParserCreate("UTF-8")) {
    if (!parser_) return;
    XML_SetUserData(parser_.get(), this);
    XML_SetElementHandler(parser_.get(), &BodyReader::on_start, &BodyReader::on_end);
    XML_SetCharacterDataHandler(parser_.get(), &BodyReader::on_text);
    // Entity declarations are how expansion bombs start; a Word document has none.
    XML_SetEntityDeclHandler(parser_.get(), &BodyReader::on_entity_decl);
  }

  // Feeds the next piece (`last` for the end); false with error() set when it is not XML.
  bool feed(const char* data, size_t size, bool last) {
    if (!parser_) {
      error_ = "out of memory";
      return false;
    }
    if (XML_Parse(parser_.get(), data, static_cast<int>(size), last ? 1 : 0) == XML_STATUS_OK) {
      return true;
    }
    if (error_.empty()) error_ = XML_ErrorString(XML_GetErrorCode(parser_.get()));
    return false;
  }

  const std::string& error() const { return error_; }
  std::string take_text() { return std::move(text_); }

 private:
  // Real documents nest a few dozen levels; deeper elements are ignored.
  static constexpr int kMaxDepth = 256;

  static void on_start(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<BodyReader*>(self)->start(local_name(name));
  }
  static void on_end(void* self, const XML_Char*) { static_cast<BodyReader*>(self)->end(); }
  static void on_text(void* self, const XML_Char* text, int size) {
    auto* reader = static_cast<BodyReader*>(self);
    if (reader->in_text_ && reader->skip_from_ == 0)
      reader->current_.append(text, static_cast<size_t>(size));
  }
  static void on_entity_decl(void* self, const XML_Char*, int, const XML_Char*, int,
                             const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* reader = static_cast<BodyReader*>(self);
    reader->error_ = "declares entities";
    XML_StopParser(reader->parser_.get(), XML_FALSE);
  }

  void start(std::string_view name) {
    ++depth_;
    in_text_ = false;
    kinds_.push_back(Kind::other);
    if (skip_from_ != 0) return;
    if (depth_ > kMaxDepth || name == "Fallback" || name == "delText" || name == "instrText" ||
        name == "del") {
      skip_from_ = depth_;
      return;
    }
    if (name == "p") {
      outer_.push_back(std::move(current_));
      current_.clear();
      kinds_.back() = Kind::paragraph;
    } else if (name == "t") {
      in_text_ = true;
      kinds_.back() = Kind::text;
    } else if (name == "tab") {
      current_ += '\t';
    } else if (name == "br" || name == "cr") {
      current_ += '\n';
    }
  }

  void end() {
    const Kind kind = kinds_.back();
    kinds_.pop_back();
    if (skip_from_ == depth_) skip_from_ = 0;
    --depth_;
    in_text_ = false;
    if (kind == Kind::paragraph && skip_from_ == 0) {
      flush();
      current_ = std::move(outer_.back());
      outer_.pop_back();
    }
  }

  void flush() {
    if (current_.find_first_not_of(" \t\n") == std::string::npos) {
      current_.clear();
      return;
    }
    if (!text_.empty()) text_ += "\n\n";
    text_ += current_;
    current_.clear();
  }

  enum class Kind { other, paragraph, text };

  std::unique_ptr<XML_ParserStruct, ParserFreer> parser_;
  std::string text_;
  std::string current_;
  std::vector<std::string> outer_;  // the text of enclosing paragraphs
  std::vector<Kind> kinds_;         // one per open element
  int depth_ = 0;
  int skip_from_ = 0;  // depth of the element whose subtree is skipped; 0 when none
  bool in_text_ = false;
  std::string error_;
};

Error not_xml(const BodyReader& reader) {
  return Error::read_error("word/document.xml is not XML: " + reader.error());
}

}  // namespace

Result<std::string> document_xml_to_text(std::string_view xml) {
  BodyReader reader;
  // Fed in pieces: expat takes an int length.
  constexpr size_t kPiece = 1 << 20;
  do {
    const size_t size = std::min(kPiece, xml.size());
    if (!reader.feed(xml.data(), size, size == xml.size())) return not_xml(reader);
    xml.remove_prefix(size);
  } while (!xml.empty());
  return reader.take_text();
}

Result<std::string> docx_to_text(std::string_view bytes, size_t max_xml_bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return Error::read_error("not a readable Word document");
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    zip_error_fini(&error);
    return Error::read_error("not a readable Word document (not a zip archive)");
  }
  zip_error_fini(&error);
  const zip_int64_t index = zip_name_locate(archive.get(), "word/document.xml", 0);
  if (index < 0) return Error::read_error("not a Word document (no word/document.xml)");
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
    return Error::read_error("unreadable word/document.xml");
  }
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > max_xml_bytes) {
    return Error::read_error(std::string(kDocumentTooLarge));
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> file(
      zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!file) return Error::read_error("unreadable word/document.xml");
  // The stated size may lie; count what comes out and stop at the bound whatever it says.
  BodyReader reader;
  std::vector<char> buffer(64 * 1024);
  size_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) return Error::read_error("unreadable word/document.xml (damaged zip data)");
    total += static_cast<size_t>(n);
    if (total > max_xml_bytes) return Error::read_error(std::string(kDocumentTooLarge));
    if (!reader.feed(buffer.data(), static_cast<size_t>(n), n == 0)) return not_xml(reader);
    if (n == 0) break;
  }
  return reader.take_text();
}

}  // namespace qnl::backend
