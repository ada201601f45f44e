#include "commands/source_table.h"

#include <array>

#include "ingest/chats/chat_exports.h"
#include "ingest/documents/documents_upload.h"
#include "ingest/imessage/imessage_ingest.h"
#include "ingest/imessage/imessage_source.h"
#include "ingest/mail/mail_source.h"
#include "ingest/notes/notes_source.h"

namespace qnl {
namespace {

// The sources table. With the command table (command_table.cpp) it gives any command's whole
// path: command row → handler → this row's reader → the backend batch named here.
//
// Documents name their own batches: the kind comes from each file's extension and the source
// id from the upload's time ("documents-YYYYMMDD-HHMMSS"); the row gives the common names.
//
// Chats carry three kinds (whatsapp, telegram, and imessage for a picked chat.db): the row's
// kind is the first, and the reader names each batch.
constexpr std::array<SourceRow, 5> kSources = {{
    {.page_id = "messages",
     .status_command = "imessage_status",
     .ingest_command = "ingest_imessage",
     .backend_kind = kImessageBatchName,
     .source_id = kImessageBatchName,
     .report_source = "imessage",
     .status = imessage_status,
     .reader = BatchReader{read_chat_db_batch}},
    {.page_id = "notes",
     .status_command = "notes_status",
     .ingest_command = "ingest_notes",
     .backend_kind = "text",
     .source_id = "notes",
     .report_source = "text",
     .status = notes_status,
     .reader = ItemReader{read_note_items}},
    {.page_id = "documents",
     .status_command = "",
     .ingest_command = "ingest_documents",
     .backend_kind = "document",
     .source_id = "documents-YYYYMMDD-HHMMSS",
     .report_source = "document",
     .status = nullptr,
     .reader = PickedFilesUpload{upload_documents}},
    {.page_id = "mail",
     .status_command = "mail_status",
     .ingest_command = "ingest_mail",
     .backend_kind = "email_mbox",
     .source_id = "email",
     .report_source = "email",
     .status = mail_status,
     .reader = ItemReader{read_mail_items}},
    {.page_id = "chats",
     .status_command = "",
     .ingest_command = "ingest_chat_exports",
     .inspect_command = "inspect_chat_exports",
     .backend_kind = "whatsapp",
     .source_id = kChatsSourceName,
     .report_source = kChatsSourceName,
     .status = nullptr,
     .inspect = inspect_chat_exports,
     .reader = PickedExportsIngest{ingest_chat_exports}},
}};

}  // namespace

std::span<const SourceRow> source_table() { return kSources; }

const SourceRow* find_source_by_command(std::string_view command) {
  if (command.empty()) return nullptr;
  for (const SourceRow& row : kSources) {
    if (row.status_command == command || row.ingest_command == command ||
        row.inspect_command == command) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace qnl
