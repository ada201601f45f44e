/*
 * Runs the qnl-lm program as a child process to fetch a base model, train an adapter and serve
 * replies, and turns its output lines into results. Fetching and training each start a child that
 * lives for one call, with a second thread turning the caller's stop flag into SIGTERM while the
 * calling thread blocks on output. Serving keeps one child across calls: each request is a JSON
 * line with a fresh id, and answer lines are matched to it by that id under a mutex. A base model
 * has to be on disk before training or serving, since both pass its folder to the child.
 */
#include "model/lm_engine.h"

#include <openssl/evp.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

namespace qnl::model {
namespace {

constexpr std::string_view kProgram = "qnl-lm";

// The error_code overload makes a missing or unreadable path count as false instead of throwing.
bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// The one line a failed child gives, as an error of this engine.
Error child_error(const ChildProcess& child, int status) {
  return Error::internal(failure_line(child, status, kProgram));
}

nlohmann::json messages_json(const std::vector<ChatTurn>& turns) {
  // Starting from an explicit array makes an empty list serialize as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& turn : turns) out.push_back({{"role", turn.role}, {"content", turn.content}});
  return out;
}

// A serve request for `turns` with the decoding `options`.
nlohmann::json request_json(uint64_t id, const std::vector<ChatTurn>& turns,
                            const LmReplyOptions& options) {
  // The id comes back on the answer lines, which is how reply() and candidates() tell their own
  // lines from others.
  return {{"id", id},
          {"messages", messages_json(turns)},
          {"max_new", options.max_new},
          {"temperature", options.temperature},
          {"top_p", options.top_p},
          {"repetition_penalty", options.repetition_penalty},
          {"seed", options.seed},
          {"end_after", options.end_after}};
}

// A missing or unknown reason counts as the model's own end of turn.
LmReply::Ended ended_of(const nlohmann::json& line) {
  const std::string ended = line.value("ended", std::string());
  if (ended == "length") return LmReply::Ended::length;
  if (ended == "sentence") return LmReply::Ended::sentence;
  return LmReply::Ended::turn;
}

}  // namespace

std::filesystem::path find_lm_program(const std::filesystem::path& self) {
  for (const auto& candidate :
       {self.parent_path() / kProgram, std::filesystem::path("/usr/libexec/quenloft") / kProgram}) {
    // The file test comes first because X_OK also succeeds on a directory that may be searched.
    if (!candidate.empty() && is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

Result<BaseModel> ensure_base_model(const LmSetup& setup, const DownloadProgress& progress,
                                    const std::atomic<bool>& cancel) {
  if (setup.program.empty()) return Error::internal("the language model is not installed");
  std::error_code error;
  // A folder wins over a hub id: if the string names an existing directory, relative to the
  // working directory too, nothing is downloaded and no child is started.
  if (std::filesystem::is_directory(setup.base_model, error)) {
    const std::filesystem::path dir = setup.base_model;
    if (!is_file(dir / "config.json") || !is_file(dir / "model.safetensors"))
      return Error::internal("the base model folder " + dir.string() + " holds no model");
    return BaseModel{dir.filename().string(), "local", dir};
  }
  auto child = ChildProcess::start(
      {setup.program.string(), "fetch", setup.base_model}, [&progress](std::string_view line) {
        // With exceptions switched off, text that is not JSON parses to a discarded value, for
        // which is_object() is false, so it falls through to the log below.
        const auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_object() && parsed.contains("bytes_done")) {
          if (progress)
            progress(parsed.value("bytes_done", uint64_t{0}),
                     parsed.value("bytes_total", uint64_t{0}));
          return;
        }
        // Lines that already carry the program's name are not prefixed twice.
        const std::string_view prefix = line.starts_with("qnl-lm: ") ? "" : "qnl-lm: ";
        // The precision arguments are needed because a string_view need not end in a null
        // character.
        std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(),
                     static_cast<int>(line.size()), line.data());
      });
  if (!child) return std::move(child).error();
  // A stop ends the download at once (a partial file is never taken for a whole one).
  std::atomic<bool> finished{false};
  ChildProcess* fetching = child->get();
  // read_line() below blocks this thread, so the cancel flag is polled on another one, about every
  // 50 ms.
  std::thread watcher([&] {
    while (!finished.load()) {
      if (cancel.load()) {
        fetching->signal(SIGTERM);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::string folder;
  while (auto line = (*child)->read_line()) {
    // The last non-empty line wins, as the folder of the fetched model.
    if (!line->empty()) folder = *line;
  }
  const int status = (*child)->wait();
  // This has to be set before the join: without a cancel the watcher leaves its loop only on this
  // flag, and the join would never return.
  finished = true;
  watcher.join();
  // Checked before the status, because a child ended by SIGTERM would otherwise be reported as a
  // failed download. A cancel that arrives just after the download completed also counts as
  // stopped.
  if (cancel.load()) return Error::internal("stopped");
  // A clean exit that printed no folder is a failure too, as there would be no path to return.
  if (status != 0 || folder.empty()) {
    const std::string line = failure_line(**child, status, kProgram);
    // libcurl's words for a machine without a way to the hub.
    for (const char* offline : {"Couldn't connect", "Could not resolve", "Failed to connect",
                                "timed out", "Network is unreachable"}) {
      if (line.find(offline) != std::string::npos)
        return Error::internal("no network: could not reach the model hub");
    }
    return Error::internal(line);
  }
  const std::filesystem::path dir = folder;
  // The last part of the folder's path serves as the revision, so a path ending in /abc gives
  // "abc".
  return BaseModel{setup.base_model, dir.filename().string(), dir};
}

std::string weights_sha256(const std::filesystem::path& dir) {
  std::ifstream in(dir / "model.safetensors", std::ios::binary);
  if (!in) return "";
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return "";
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  // Hashing in 1 MiB pieces keeps memory use constant whatever the size of the weights.
  std::vector<char> chunk(1 << 20);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read is usually short and sets the stream's fail state, yet its bytes still count.
    // A file of 2.5 MiB gives two full pieces and one of half a MiB, and gcount() tells how much
    // of the buffer is new.
    if (in.gcount() > 0) EVP_DigestUpdate(context, chunk.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  // Only bad() marks a real read error here; fail() is also set by reaching the end of the file.
  if (in.bad()) return "";
  std::string hex;
  // Two hex digits and the closing null. The zero padding keeps the width fixed, so a byte of 10
  // becomes "0a" and the 32 bytes give 64 characters.
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

Status train_adapter(const LmSetup& setup, const BaseModel& base, std::span<const Example> examples,
                     const LoraSettings& settings, const std::filesystem::path& out,
                     const std::function<void(const LmTraining&)>& on_event,
                     const std::atomic<bool>& stop) {
  if (setup.program.empty()) return Error::internal("the language model is not installed");
  // The pairs go beside the output, not in it: an `out` of x/adapter gives x/adapter.pairs.jsonl.
  const std::filesystem::path pairs = out.string() + ".pairs.jsonl";
  {
    // The enclosing block closes the stream, so that buffered lines reach the file before the
    // child is started to read it.
    std::ofstream file(pairs, std::ios::binary | std::ios::trunc);
    for (const Example& example : examples) {
      // dump() escapes line breaks inside the texts, which keeps every example on one line.
      file << nlohmann::json{{"prompt", example.situation}, {"reply", example.reply}}.dump()
           << '\n';
    }
    if (!file) return Error::read_error("cannot write " + pairs.string());
  }
  // The destructor deletes the pairs on each return below, after the child has been waited for if
  // it was started.
  struct RemovePairs {
    std::filesystem::path path;
    ~RemovePairs() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } remove_pairs{pairs};
  // std::to_string would keep just six decimals and turn a rate of 1e-7 into 0.000000; nine
  // significant digits keep small values, and 2e-4 is passed as 0.0002.
  const auto number = [](double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return std::string(text);
  };
  auto child = ChildProcess::start({setup.program.string(),
                                    "train",
                                    "--model",
                                    base.dir.string(),
                                    "--pairs",
                                    pairs.string(),
                                    "--out",
                                    out.string(),
                                    "--rank",
                                    std::to_string(settings.rank),
                                    "--alpha",
                                    number(settings.alpha),
                                    "--dropout",
                                    number(settings.dropout),
                                    "--lr",
                                    number(settings.learning_rate),
                                    "--batch",
                                    std::to_string(settings.batch),
                                    "--seq-len",
                                    std::to_string(settings.seq_len),
                                    "--epochs",
                                    std::to_string(settings.epochs),
                                    "--time-budget",
                                    std::to_string(settings.time_budget_seconds),
                                    "--eval-every",
                                    std::to_string(settings.eval_every),
                                    "--seed",
                                    std::to_string(settings.seed)});
  if (!child) return std::move(child).error();
  // The stop request is checked between lines and by a watcher, as a step may take seconds.
  std::atomic<bool> finished{false};
  ChildProcess* raw = child->get();
  std::thread watcher([&] {
    bool signalled = false;
    while (!finished.load()) {
      // SIGTERM is sent once; the loop then goes on until the child has been waited for, giving it
      // time to finish its step and report.
      if (!signalled && stop.load()) {
        raw->signal(SIGTERM);
        signalled = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto last = std::chrono::steady_clock::now();
  bool stopped = false;
  while (auto line = (*child)->read_line()) {
    const auto parsed = nlohmann::json::parse(*line, nullptr, false);
    if (!parsed.is_object()) continue;
    const std::string kind = parsed.value("event", std::string());
    LmTraining event;
    event.steps = parsed.value("steps", size_t{0});
    event.seconds_left = parsed.value("seconds_left", 0.0);
    // A loss that is absent or null leaves the optional empty, so a listener can tell "not
    // measured" from 0.
    if (parsed.contains("val_loss") && parsed["val_loss"].is_number())
      event.val_loss = parsed["val_loss"].get<double>();
    event.train_loss = parsed.value("train_loss", 0.0);
    const auto now = std::chrono::steady_clock::now();
    if (kind == "start") {
      event.kind = LmTraining::Kind::start;
      // Before any step is timed, the budget spread over the steps stands in: 600 seconds left for
      // 300 steps gives 2 seconds a step. The test avoids dividing by zero.
      if (event.steps > 0)
        event.step_seconds = event.seconds_left / static_cast<double>(event.steps);
    } else if (kind == "step") {
      event.kind = LmTraining::Kind::step;
      event.step = parsed.value("step", size_t{0});
      // Time since the last accepted event, so the first step is measured from the start event.
      event.step_seconds = std::chrono::duration<double>(now - last).count();
    } else if (kind == "done") {
      event.kind = LmTraining::Kind::done;
      // The end counts as the last step even after an early stop; `stopped` tells the two apart.
      event.step = event.steps;
      event.stopped = parsed.value("stopped", false);
      stopped = event.stopped;
    } else {
      // Unknown events leave `last` alone, so their time is counted in the next step.
      continue;
    }
    last = now;
    if (on_event) on_event(event);
  }
  const int status = (*child)->wait();
  finished = true;
  watcher.join();
  // A stopped child may exit with status 0, so both the caller's flag and the child's own word are
  // checked before the status.
  if (stop.load() || stopped) return Error::internal("stopped");
  if (status != 0) return child_error(**child, status);
  return Ok{};
}

Result<std::shared_ptr<LmServer>> LmServer::start(const LmSetup& setup,
                                                  const std::filesystem::path& base_dir,
                                                  const std::filesystem::path& adapter_dir) {
  if (setup.program.empty()) return Error::internal("the language model is not installed");
  std::vector<std::string> argv = {setup.program.string(), "serve", "--model", base_dir.string()};
  // Without an adapter folder the base model is served as it is.
  if (!adapter_dir.empty()) {
    argv.emplace_back("--adapter");
    argv.push_back(adapter_dir.string());
  }
  auto child = ChildProcess::start(argv);
  // Only the launch is checked here; no line is read, so a child that then fails to load its model
  // shows up at the first request.
  if (!child) return std::move(child).error();
  auto server = std::make_shared<LmServer>();
  server->child_ = std::move(child).value();
  return server;
}

// Call with mutex_ held and child_ set. The status and failure line are taken before the child is
// released; from then on each request fails at once, as nothing here starts a new child.
Error LmServer::child_gone() {
  const int status = child_->wait();
  auto error = child_error(*child_, status);
  child_.reset();
  return error;
}

Result<LmReply> LmServer::reply(const std::vector<ChatTurn>& turns, const LmReplyOptions& options,
                                const std::function<bool(std::string_view piece)>& on_piece) {
  // Held for the whole exchange, since two requests reading the same output would take each
  // other's lines.
  std::lock_guard lock(mutex_);
  if (!child_) return Error::internal("the language model has stopped");
  const uint64_t id = next_id_++;
  if (!child_->write(request_json(id, turns, options).dump() + "\n")) return child_gone();
  std::string text;
  bool reading = true;
  while (auto line = child_->read_line()) {
    const auto parsed = nlohmann::json::parse(*line, nullptr, false);
    if (!parsed.is_object() || parsed.value("id", nlohmann::json()) != id) continue;
    // A refused request ends only this call; the child is kept for the next one.
    if (parsed.contains("error")) return Error::internal(parsed.value("error", std::string()));
    if (parsed.value("done", false)) return LmReply{std::move(text), ended_of(parsed)};
    const std::string piece = parsed.value("token", std::string());
    text += piece;
    // A reader gone away still lets the child finish this request, so the next starts clean.
    if (reading && on_piece && !on_piece(piece)) reading = false;
  }
  // Output that ends before a done line means the child is gone; the partial text is dropped.
  return child_gone();
}

Result<std::vector<LmCandidate>> LmServer::candidates(const std::vector<ChatTurn>& turns,
                                                      const std::vector<ChatTurn>& prior,
                                                      const std::vector<std::string>& given,
                                                      int samples, const LmReplyOptions& options) {
  std::lock_guard lock(mutex_);
  if (!child_) return Error::internal("the language model has stopped");
  const uint64_t id = next_id_++;
  nlohmann::json request = request_json(id, turns, options);
  // Candidates use the same request as a reply with three more fields, and the answer is one line
  // for each candidate followed by a done line.
  request["prior"] = messages_json(prior);
  request["given"] = given;
  request["samples"] = samples;
  if (!child_->write(request.dump() + "\n")) return child_gone();
  std::vector<LmCandidate> out;
  while (auto line = child_->read_line()) {
    const auto parsed = nlohmann::json::parse(*line, nullptr, false);
    if (!parsed.is_object() || parsed.value("id", nlohmann::json()) != id) continue;
    if (parsed.contains("error")) return Error::internal(parsed.value("error", std::string()));
    if (parsed.value("done", false)) return out;
    // Any source other than "sample" counts as a given text. Missing scores become 0.0, which as a
    // log-probability would mean certainty.
    out.push_back({parsed.value("candidate", std::string()),
                   parsed.value("source", std::string()) == "sample", ended_of(parsed),
                   parsed.value("tokens", size_t{0}), parsed.value("logprob", 0.0),
                   parsed.value("prior_logprob", 0.0)});
  }
  return child_gone();
}

// Equal to reply_prompt(""), so a reply to an opening line has the same text before it in both
// scores.
std::vector<ChatTurn> prior_prompt() { return {{"user", ""}}; }

std::vector<ChatTurn> reply_prompt(std::string_view situation) {
  // The same layout as training: one user turn with the message (empty for the first message
  // of a chat) under the program's own system line.
  return {{"user", std::string(situation)}};
}

}  // namespace qnl::model
