#include "commands/source_table.h"

#include <array>

#include "ingest/chats/chat_exports.h"
#include "ingest/documents/documents_upload.h"
#include "ingest/imessage/imessage_ingest.h"
#include "ingest/imessage/imessage_source.h"
#include "ingest/mail/mail_source.h"
#include "ingest/notes/notes_source.h"
#include "shared/source_facts.h"

namespace qnl {
namespace {

// The sources table. With the command table (command_table.cpp) it gives any command's whole
// path: command row → handler → this row's reader → the backend batch named here.
//
// The names come from the shared table of sources (shared/sources.json, through the generated
// source_facts.h); what is written here is how each source is read.
//
// Documents name their own batches: the kind comes from each file's extension and the source
// id from the upload's time ("documents-YYYYMMDD-HHMMSS"); the row gives the common names.
//
// Chats carry three kinds (whatsapp, telegram, and imessage for a picked chat.db): the row's
// kind is the first, and the reader names each batch.
constexpr SourceRow row(const source_facts::SourceNames& names, StatusReader status,
                        PickedFilesInspect inspect, SourceReader reader) {
  return {.page_id = names.page_id,
          .status_command = names.status_command,
          .ingest_command = names.ingest_command,
          .inspect_command = names.inspect_command,
          .backend_kind = names.backend_kind,
          .source_id = names.source_id,
          .report_source = names.report_source,
          .status = status,
          .inspect = inspect,
          .reader = reader};
}

// Readers that name their batches themselves must name them as the table does.
static_assert(source_facts::kMessages.backend_kind == kImessageBatchName);
static_assert(source_facts::kMessages.source_id == kImessageBatchName);
static_assert(source_facts::kChats.source_id == kChatsSourceName);
static_assert(source_facts::kChats.report_source == kChatsSourceName);

constexpr std::array<SourceRow, 5> kSources = {{
    row(source_facts::kMessages, imessage_status, nullptr, BatchReader{read_chat_db_batch}),
    row(source_facts::kNotes, notes_status, nullptr, ItemReader{read_note_items}),
    row(source_facts::kDocuments, nullptr, nullptr, PickedFilesUpload{upload_documents}),
    row(source_facts::kMail, mail_status, nullptr, ItemReader{read_mail_items}),
    row(source_facts::kChats, nullptr, inspect_chat_exports,
        PickedExportsIngest{ingest_chat_exports}),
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
