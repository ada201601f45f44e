// One sent message as one SourceItem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/source_item.h"
#include "core/environment.h"

namespace qnl {

// The item of one message's bytes (header block, empty line, body; ill-formed UTF-8 replaced
// by U+FFFD), with `source_id` as its id: source type "email", content the cleaned body (of a
// message with MIME structure, its decoded text part: mime_body_text), subject (encoded words
// decoded), author and "to"/"from" metadata from the headers, "message_id" and "thread" (the
// thread's first message, thread_root) metadata when the headers name them, the timestamp
// when the Date header parses, is_user true. nullopt when the message has no empty line after
// its headers, is marked deleted, has MIME structure but no text part, or its body cleans to
// nothing.
std::optional<SourceItem> mail_item_from_message(std::string source_id, std::string_view message);

// The item of an .emlx file's bytes, as mail_item_from_message builds it from the message
// inside. nullopt also when the container is malformed.
std::optional<SourceItem> mail_item_from_bytes(std::string source_id, std::string_view file);

// Largest message file read; a bigger one is mostly attachments and is passed over.
inline constexpr uint64_t MAIL_FILE_MAX_BYTES = uint64_t{64} << 20;

// Reads the regular file at `path` whole and builds its item (id: the path, ill-formed UTF-8
// replaced by U+FFFD). nullopt when the file cannot be read, is not a regular file, is larger
// than MAIL_FILE_MAX_BYTES or yields no item.
std::optional<SourceItem> parse_mail_file(const std::string& path);

// parse_mail_file reading into `buffer`, which a caller reuses across files to spare
// allocations; its contents afterwards are unspecified.
std::optional<SourceItem> parse_mail_file(const std::string& path, std::string& buffer,
                                          const Environment& env = system_environment());

}  // namespace qnl
