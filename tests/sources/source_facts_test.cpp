// Every row of the shared sources table is what the host's command and source tables say and
// what the backend's curation and training read the kinds as.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "commands/command_table.h"
#include "commands/source_table.h"
#include "curate/conversations.h"
#include "runs/model_training.h"

namespace qnl {
namespace {

nlohmann::json shared_rows() {
  std::ifstream in(QNL_SOURCES_TABLE);
  EXPECT_TRUE(in) << QNL_SOURCES_TABLE;
  return nlohmann::json::parse(in).at("sources");
}

std::string text_or_empty(const nlohmann::json& value) {
  return value.is_null() ? std::string() : value.get<std::string>();
}

const SourceRow* host_row(std::string_view id) {
  for (const SourceRow& row : source_table()) {
    if (row.page_id == id) return &row;
  }
  return nullptr;
}

TEST(SourceFacts, HostTablesHoldEveryRowAndNoOther) {
  const nlohmann::json rows = shared_rows();
  std::set<std::string> shared_ids;
  for (const auto& row : rows) {
    const std::string id = row.at("id");
    shared_ids.insert(id);
    const SourceRow* host = host_row(id);
    ASSERT_NE(host, nullptr) << id << " is missing from source_table.cpp";
    EXPECT_EQ(host->status_command, text_or_empty(row.at("status_command"))) << id;
    EXPECT_EQ(host->ingest_command, text_or_empty(row.at("ingest_command"))) << id;
    EXPECT_EQ(host->inspect_command, text_or_empty(row.at("inspect_command"))) << id;
    EXPECT_EQ(host->backend_kind, row.at("kinds").at(0).get<std::string>()) << id;
    EXPECT_EQ(host->source_id, row.at("source_id").get<std::string>()) << id;
    EXPECT_EQ(host->report_source, row.at("report_source").get<std::string>()) << id;
    EXPECT_EQ(host->status == nullptr, row.at("status_command").is_null()) << id;
    EXPECT_EQ(host->inspect == nullptr, row.at("inspect_command").is_null()) << id;
    // Each command the row names is in the command table and leads back to this row.
    for (const char* key : {"status_command", "ingest_command", "inspect_command"}) {
      const std::string command = text_or_empty(row.at(key));
      if (command.empty()) continue;
      EXPECT_NE(find_command(command), nullptr) << command << " is missing from command_table.cpp";
      EXPECT_EQ(find_source_by_command(command), host) << command;
    }
  }
  for (const SourceRow& row : source_table()) {
    EXPECT_TRUE(shared_ids.contains(std::string(row.page_id)))
        << row.page_id << " is missing from shared/sources.json";
  }
}

TEST(SourceFacts, BackendReadsEveryKindAsItsRowSays) {
  for (const auto& row : shared_rows()) {
    const std::string curated_as = row.at("curated_as");
    std::vector<std::string> kinds = row.at("kinds");
    for (const auto& alias : row.at("kind_aliases")) kinds.push_back(alias);
    for (const std::string& kind : kinds) {
      EXPECT_EQ(backend::is_mail_kind(kind), curated_as == "mail") << kind;
      EXPECT_EQ(backend::is_messages_kind(kind), curated_as == "conversation") << kind;
    }
  }
}

}  // namespace
}  // namespace qnl
