# The one table of sources (shared/sources.json) as a C++ header, written at configure time:
# the host's source table and the backend's kind lists take their names from it, and the pages
# import the same file. The library qnl_source_facts carries the header's include folder.
set(qnl_sources_json ${PROJECT_SOURCE_DIR}/shared/sources.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qnl_sources_json})
file(READ ${qnl_sources_json} qnl_sources_text)

# "name" → "kName", "email_mbox" → "kEmailMbox".
function(qnl_constant_name text out)
  string(REPLACE "_" ";" parts "${text}")
  set(name "k")
  foreach(part IN LISTS parts)
    string(SUBSTRING "${part}" 0 1 first)
    string(SUBSTRING "${part}" 1 -1 rest)
    string(TOUPPER "${first}" first)
    string(APPEND name "${first}${rest}")
  endforeach()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# The text at `path...` of the table, or "" where it is null.
function(qnl_source_text out)
  string(JSON type TYPE "${qnl_sources_text}" ${ARGN})
  if(type STREQUAL "NULL")
    set(${out} "" PARENT_SCOPE)
  else()
    string(JSON value GET "${qnl_sources_text}" ${ARGN})
    set(${out} "${value}" PARENT_SCOPE)
  endif()
endfunction()

set(rows "")
set(mail_kinds "")
set(conversation_kinds "")
string(JSON count LENGTH "${qnl_sources_text}" sources)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  set(fields "")
  foreach(key id status_command ingest_command inspect_command source_id report_source)
    qnl_source_text(value sources ${i} ${key})
    list(APPEND fields "\"${value}\"")
  endforeach()
  string(JSON kind GET "${qnl_sources_text}" sources ${i} kinds 0)
  list(INSERT fields 4 "\"${kind}\"")
  list(JOIN fields ", " fields)
  string(JSON id GET "${qnl_sources_text}" sources ${i} id)
  qnl_constant_name("${id}" constant)
  string(APPEND rows "inline constexpr SourceNames ${constant}{${fields}};\n")

  string(JSON curated GET "${qnl_sources_text}" sources ${i} curated_as)
  foreach(list_key kinds kind_aliases)
    string(JSON n LENGTH "${qnl_sources_text}" sources ${i} ${list_key})
    if(n GREATER 0)
      math(EXPR n_last "${n} - 1")
      foreach(j RANGE ${n_last})
        string(JSON k GET "${qnl_sources_text}" sources ${i} ${list_key} ${j})
        if(curated STREQUAL "mail")
          list(APPEND mail_kinds "\"${k}\"")
        elseif(curated STREQUAL "conversation")
          list(APPEND conversation_kinds "\"${k}\"")
        endif()
      endforeach()
    endif()
  endforeach()
endforeach()
list(LENGTH mail_kinds mail_count)
list(LENGTH conversation_kinds conversation_count)
list(JOIN mail_kinds ", " mail_kinds)
list(JOIN conversation_kinds ", " conversation_kinds)

set(qnl_source_facts_dir ${PROJECT_BINARY_DIR}/generated/source_facts)
file(CONFIGURE OUTPUT ${qnl_source_facts_dir}/shared/source_facts.h CONTENT
"// Written by cmake/source_facts.cmake from shared/sources.json: change that file, not this one.
#pragma once

#include <array>
#include <string_view>

namespace qnl::source_facts {

// The names one source goes by, from its card id to the batch the backend stores.
struct SourceNames {
  std::string_view page_id;
  std::string_view status_command;   // empty when the source has none
  std::string_view ingest_command;
  std::string_view inspect_command;  // empty when the source has none
  std::string_view backend_kind;     // the first of its kinds
  std::string_view source_id;
  std::string_view report_source;
};

${rows}
// Kinds whose items are mail, and kinds whose items are conversations.
inline constexpr std::array<std::string_view, ${mail_count}> kMailKinds{${mail_kinds}};
inline constexpr std::array<std::string_view, ${conversation_count}> kConversationKinds{${conversation_kinds}};

}  // namespace qnl::source_facts
" @ONLY)
add_library(qnl_source_facts INTERFACE)
target_include_directories(qnl_source_facts INTERFACE ${qnl_source_facts_dir})
