// The body walk of a Word document's XML: any bytes, never a crash, never unbounded recursion.
#include <cstdint>
#include <string_view>

#include "extract/docx_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)qnl::backend::document_xml_to_text(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
