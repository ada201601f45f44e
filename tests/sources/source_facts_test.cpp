// The command table is written by hand beside the shared table of sources: every command a
// source names is in it and leads back to that source's row, and every row is in the sources
// table once.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "commands/command_table.h"
#include "commands/source_table.h"

namespace qnl {
namespace {

TEST(SourceFacts, EveryCommandOfARowIsInTheCommandTableAndLeadsBackToIt) {
  std::ifstream in(QNL_SOURCES_TABLE);
  ASSERT_TRUE(in) << QNL_SOURCES_TABLE;
  const nlohmann::json rows = nlohmann::json::parse(in).at("sources");
  std::set<std::string> ids;
  for (const SourceRow& row : source_table()) ids.insert(std::string(row.page_id));
  EXPECT_EQ(ids.size(), source_table().size()) << "a source is in the table twice";
  EXPECT_EQ(ids.size(), rows.size());
  for (const auto& row : rows) {
    const std::string id = row.at("id");
    EXPECT_TRUE(ids.contains(id)) << id << " has no row in source_table.cpp";
    for (const char* key : {"status_command", "ingest_command", "inspect_command"}) {
      if (row.at(key).is_null()) continue;
      const std::string command = row.at(key);
      EXPECT_NE(find_command(command), nullptr) << command << " is missing from command_table.cpp";
      const SourceRow* source = find_source_by_command(command);
      ASSERT_NE(source, nullptr) << command;
      EXPECT_EQ(source->page_id, id) << command;
    }
  }
}

}  // namespace
}  // namespace qnl
