/*
 * Builds a self-contained HTML page around one line of text, escaped so it shows literally.
 */
#include "shell/gtk/refusal_page.h"

namespace qnl::shell {

std::string refusal_page(const std::string& line) {
  std::string text;
  // Output goes to a separate string, so the ampersand of an added entity is never escaped again.
  for (const char c : line) {
    switch (c) {
      case '&': text += "&amp;"; break;
      case '<': text += "&lt;"; break;
      case '>': text += "&gt;"; break;
      case '"': text += "&quot;"; break;
      // UTF-8 multibyte characters pass through intact: none of their bytes equals an ASCII
      // character.
      default: text.push_back(c);
    }
  }
  // The sentence's full stop is added here, so `line` should come without one.
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Quenloft</title>"
         "<style>body{font:17px/1.5 system-ui,sans-serif;margin:4em auto;max-width:46em;"
         "padding:0 2em;color:#222}</style></head>\n<body><p id=\"backend-refused\">"
         "Quenloft cannot use its service: " +
         text + ".</p></body></html>\n";
}

}  // namespace qnl::shell
