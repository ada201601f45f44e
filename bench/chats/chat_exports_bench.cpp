// ingest_chat_exports over a generated WhatsApp export (Android form, multi-line messages and
// media lines among them) and a Telegram result.json, posting to a local sink. Prints the
// files' sizes, wall-clock seconds, messages per second and the peak memory the reading
// added, which stays bounded whatever the size of the export.
//
//   chat_exports_bench [--messages N] [--dir DIR] [--keep]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>

#include "commands/command_bridge.h"
#include "item_sink.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generates two chat exports, runs each through one command bridge against a sink, and prints
// size, items, time and memory growth. The writers finish both files first, so neither generation
// time nor its memory counts towards a measurement. The two exports then run one after the other,
// sharing the sink, the runtime and the process-wide memory peak. That peak is a high-water mark
// which never falls, so the second export shows only what it adds above the first.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Two people over a year: every 7th message has a second line, every 50th is a media line.
void write_whatsapp(const fs::path& path, long messages) {
  std::ofstream out(path, std::ios::binary);
  char line[256];
  for (long i = 0; i < messages; ++i) {
    // Days stop at 28 so that the date is valid in every month: i = 30 gives day 3 of month 2. The
    // dates repeat after 336 messages.
    const int day = 1 + static_cast<int>(i % 28);
    const int month = 1 + static_cast<int>((i / 28) % 12);
    const char* who = i % 2 ? "Ann Example" : "Bob Example";
    if (i % 50 == 0) {
      std::snprintf(line, sizeof line, "%02d/%02d/2023, %02ld:%02ld - %s: <Media omitted>\n", day,
                    month, 8 + i % 12, i % 60, who);
    } else {
      std::snprintf(line, sizeof line,
                    "%02d/%02d/2023, %02ld:%02ld - %s: message %ld, a few words of what was said\n",
                    day, month, 8 + i % 12, i % 60, who, i);
    }
    out << line;
    if (i % 7 == 0) out << "and a second line to it\n";
  }
}

void write_telegram(const fs::path& path, long messages) {
  std::ofstream out(path, std::ios::binary);
  out << "{\n \"name\": \"Bob Example\",\n \"type\": \"personal_chat\",\n \"id\": 42,\n"
         " \"messages\": [\n";
  char entry[512];
  for (long i = 0; i < messages; ++i) {
    // The last entry gets no comma, which keeps the JSON valid. The text is an array mixing plain
    // strings with a formatted object, so a reader has to join the pieces.
    std::snprintf(entry, sizeof entry,
                  "  {\"id\": %ld, \"type\": \"message\", \"date\": \"2023-01-05T10:15:00\", "
                  "\"date_unixtime\": \"%ld\", \"from\": \"%s\", \"from_id\": \"user%d\", "
                  "\"text\": [\"message %ld with \", {\"type\": \"bold\", \"text\": \"bold\"}, "
                  "\" words\"]}%s\n",
                  i + 1, 1672913700 + i, i % 2 ? "Ann Example" : "Bob Example",
                  static_cast<int>(i % 2), i, i + 1 < messages ? "," : "");
    out << entry;
  }
  out << " ]\n}\n";
}

}  // namespace

int main(int argc, char** argv) {
  long messages = 1000000;
  fs::path dir = fs::temp_directory_path() / "qnl-chat-exports-bench";
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--messages" && i + 1 < argc) {
      messages = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: chat_exports_bench [--messages N] [--dir DIR] [--keep]\n");
      return 2;
    }
  }
  fs::create_directories(dir);
  const fs::path whatsapp = dir / "WhatsApp Chat with Bob Example.txt";
  const fs::path telegram = dir / "result.json";
  write_whatsapp(whatsapp, messages);
  write_telegram(telegram, messages / 4);

  qnl::bench::ItemSink sink;
  // Set before the runtime and bridge are built, so that neither can see an earlier value. The
  // sink is declared first and therefore outlives both.
  setenv("QNL_API_URL", sink.url().c_str(), 1);
  qnl::Runtime runtime;
  qnl::CommandBridge bridge(runtime, [](const std::function<void()>& run) { run(); });

  for (const fs::path& path : {whatsapp, telegram}) {
    const long rss_before = peak_rss_kib();
    // The callback holds this promise by reference. Waiting on the future below keeps it alive
    // until the answer arrives, and a fresh one is needed per file because a promise can be set
    // only once.
    std::promise<std::pair<bool, std::string>> answered;
    auto future = answered.get_future();
    const auto start = Clock::now();
    // The name under "me" has to match the sender the writers give to odd-numbered messages.
    bridge.handle("ingest_chat_exports",
                  {{"userId", "bench"}, {"paths", {path.string()}}, {"me", "Ann Example"}},
                  [&](bool ok, const qnl::OrderedJson& value) {
                    answered.set_value({ok, value.dump()});
                  });
    const auto [ok, answer] = future.get();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) {
      std::fprintf(stderr, "%s\n", answer.c_str());
      return 1;
    }
    const auto items = qnl::OrderedJson::parse(answer).at("items_ingested").get<double>();
    // File size is in units of 1e6 bytes, while the memory growth is whole KiB divided by 1024 and
    // truncated: 1500 KiB prints as +1, and less than 1024 as +0.
    std::printf("%-36s %8.1f MB  %9.0f items  %6.2f s  %9.0f items/s  peak RSS +%ld MB\n",
                path.filename().c_str(), static_cast<double>(fs::file_size(path)) / 1e6, items,
                seconds, items / seconds, (peak_rss_kib() - rss_before) / 1024);
  }
  std::printf("posted %.1f MB of batches\n", static_cast<double>(sink.received()) / 1e6);
  if (!keep) fs::remove_all(dir);
  return 0;
}
