// The arguments of the file-open dialog built-in, decoded and checked.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "core/records.h"

namespace qnl::shell {

// One named group of file-name extensions, such as "Documents": pdf, docx, txt, md.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any file
};

// What the page asked of the dialog.
struct OpenDialogOptions {
  std::string title = "Open";
  bool multiple = false;
  bool directory = false;
  std::vector<FileFilter> filters;
};

// Decodes the page's arguments, either the options object itself or {"options": {...}}:
// "title" text, "multiple" and "directory" booleans, "filters" a list of {"name", "extensions"}.
// Fails (internal, with the argument error text the page gets) when a key has the wrong type or an
// extension holds characters other than letters, digits, '_', '-', '+' and '.' (or is not exactly
// "*").
Status decode_open_dialog_options(const OrderedJson& args, OpenDialogOptions& options);

// The case-insensitive glob for one extension: "pdf" → "*.[pP][dD][fF]", "*" → "*".
std::string extension_pattern(const std::string& extension);

// The page's answer for the chosen paths: null when nothing was chosen, the one path when a
// single file was asked for, otherwise the list.
OrderedJson open_dialog_answer(const std::vector<std::string>& paths, bool multiple);

}  // namespace qnl::shell
