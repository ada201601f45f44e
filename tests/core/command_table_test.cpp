#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>

#include "commands/source_table.h"

namespace qnl {
namespace {

// Each source's commands are in the command table with the handler kind they need, and
// each source command of the command table has a source row to read.
TEST(CommandTables, SourcesAndCommandsAgree) {
  std::set<std::string_view> source_commands;
  for (const SourceRow& source : source_table()) {
    const CommandRow* ingest = find_command(source.ingest_command);
    ASSERT_NE(ingest, nullptr) << source.page_id;
    EXPECT_TRUE(std::holds_alternative<RunOnRuntime>(ingest->handler)) << source.page_id;
    EXPECT_NE(ingest->decode, nullptr) << source.page_id;
    EXPECT_EQ(find_source_by_command(source.ingest_command), &source) << source.page_id;
    source_commands.insert(source.ingest_command);
    EXPECT_EQ(source.inspect_command.empty(), source.inspect == nullptr) << source.page_id;
    if (!source.inspect_command.empty()) {
      const CommandRow* inspect = find_command(source.inspect_command);
      ASSERT_NE(inspect, nullptr) << source.page_id;
      EXPECT_TRUE(std::holds_alternative<RunOnRuntime>(inspect->handler)) << source.page_id;
      EXPECT_NE(inspect->decode, nullptr) << source.page_id;
      EXPECT_EQ(find_source_by_command(source.inspect_command), &source) << source.page_id;
      source_commands.insert(source.inspect_command);
    }
    EXPECT_EQ(source.status_command.empty(), source.status == nullptr) << source.page_id;
    if (source.status_command.empty()) continue;
    const CommandRow* status = find_command(source.status_command);
    ASSERT_NE(status, nullptr) << source.page_id;
    EXPECT_TRUE(std::holds_alternative<AnswerAtOnce>(status->handler)) << source.page_id;
    EXPECT_EQ(find_source_by_command(source.status_command), &source) << source.page_id;
    source_commands.insert(source.status_command);
  }
  // Every command that runs on the runtime reads a source.
  const char* const all[] = {"ping",
                             "app_info",
                             "imessage_status",
                             "mail_status",
                             "notes_status",
                             "open_full_disk_access_settings",
                             "ingest_imessage",
                             "ingest_mail",
                             "ingest_notes",
                             "ingest_documents",
                             "inspect_chat_exports",
                             "ingest_chat_exports"};
  for (const char* name : all) {
    const CommandRow* row = find_command(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->name, name);
    if (std::holds_alternative<RunOnRuntime>(row->handler)) {
      EXPECT_TRUE(source_commands.contains(name)) << name;
    }
  }
  EXPECT_EQ(find_source_by_command(""), nullptr);
  EXPECT_EQ(find_source_by_command("ping"), nullptr);
}

}  // namespace
}  // namespace qnl
