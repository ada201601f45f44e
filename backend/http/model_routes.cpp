#include "http/model_routes.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "common/unicode_text.h"
#include "http/chat_routes.h"
#include "http/json_reply.h"
#include "http/route_params.h"
#include "http/sse.h"
#include "model/engine.h"
#include "runs/model_training.h"
#include "storage/eval_store.h"
#include "storage/model_bundle.h"
#include "storage/time_text.h"
#include "storage/user_models.h"

namespace qnl::backend {

class PersonalModels {
 public:
  explicit PersonalModels(ServiceContext& context)
      : service(context),
        users(*context.audit),
        evals(*context.pool),
        seeds_(static_cast<uint64_t>(now_ms())) {}

  // A fresh seed per generation: the same situation gets a new reply each time.
  uint64_t next_seed() { return seeds_.fetch_add(1); }

  // The engine that answers for `current`: the n-gram model, or the language model through
  // the user's `qnl-lm serve` child, started on first use and kept until the model changes.
  // When the language model cannot start, the n-gram model answers and the log says why.
  std::shared_ptr<const model::ReplyEngine> engine_of(
      const std::string& user, const std::shared_ptr<const UserModel>& current) {
    if (model_engine(current->record) != "lora") return model::ngram_engine(current->model);
    const std::string job = current->record.value("job_id", std::string());
    std::lock_guard lock(servers_mutex_);
    auto& served = servers_[user];
    if (!served.server || served.job != job) {
      served = {};
      const std::string base_dir =
          current->record.value("base_model", nlohmann::ordered_json::object())
              .value("dir", std::string());
      auto started = model::LmServer::start(
          model::LmSetup{service.options.lm_program, service.options.base_model}, base_dir,
          current->adapter_dir);
      if (!started) {
        std::cerr << "qnl-backend: the language model could not start: " << started.error().message
                  << std::endl;
        return model::ngram_engine(current->model);
      }
      served = {job, std::move(started).value(), style_of(current->record),
                std::make_shared<model::ReplyMemory>()};
    }
    return model::lora_engine(served.server, served.style,
                              std::shared_ptr<const model::Model>(current, &current->model),
                              served.memory);
  }

  // Ends the user's `qnl-lm serve` child, if any (its model is being deleted or replaced).
  void stop_server(std::string_view user) {
    std::shared_ptr<model::LmServer> ending;
    {
      std::lock_guard lock(servers_mutex_);
      if (const auto found = servers_.find(std::string(user)); found != servers_.end()) {
        ending = std::move(found->second.server);
        servers_.erase(found);
      }
    }
  }

  ServiceContext& service;
  UserModels users;
  EvalStore evals;

 private:
  struct Served {
    std::string job;
    std::shared_ptr<model::LmServer> server;
    model::ReplyStyle style;
    std::shared_ptr<model::ReplyMemory> memory;  // what this model gave lately
  };

  // The person's style from the profile of the run that trained `record`; none when the
  // profile cannot be read (replies then end only at the model's own end or the cap).
  model::ReplyStyle style_of(const nlohmann::ordered_json& record) {
    auto profile = service.curated->style_profile(record.value("curated_run", std::string()));
    if (!profile || !*profile) return {};
    const auto parsed = nlohmann::json::parse(**profile, nullptr, false);
    if (!parsed.is_object()) return {};
    return model::reply_style(parsed.value("median_words", size_t{0}),
                              parsed.value("lowercase_start_share", 0.0));
  }
  std::atomic<uint64_t> seeds_;
  std::mutex servers_mutex_;
  std::map<std::string, Served> servers_;
};

namespace {

using json = nlohmann::ordered_json;

// Eval prompts shown per request.
constexpr size_t kEvalPrompts = 5;
// Longest reason text stored with a judgment.
constexpr size_t kMaxReasonBytes = 200;
// Longest edited response stored with a judgment.
constexpr size_t kMaxEditedBytes = 4096;
// Longest chat reply, in words.
constexpr size_t kChatMaxWords = 60;

// The user's model, or nullptr after answering 404 (none yet) or 500.
std::shared_ptr<const UserModel> model_or_reply(PersonalModels& models, const std::string& user,
                                                httplib::Response& res) {
  auto current = models.users.current(user);
  // The caller's shared_ptr keeps this model alive until it is done, even if the user's model is
  // replaced or removed meanwhile.
  if (current) return *current;
  if (current.error().kind == Error::Kind::not_found) {
    reply_error(res, 404,
                "no model has been trained for this user yet; connect a source and start a run");
  } else {
    reply_internal(res, current.error());
  }
  return nullptr;
}

// The user's model and the engine that answers for it, taken between the user's deletions:
// never the model a deletion under way is about to drop, and never a serve child started for
// a model already deleted. Null after answering 404 or 500.
struct SettledModel {
  std::shared_ptr<const UserModel> model;
  std::shared_ptr<const model::ReplyEngine> engine;
};
SettledModel settled_model_or_reply(PersonalModels& models, const std::string& user,
                                    httplib::Response& res) {
  const auto held = models.service.user_locks.hold(user);
  auto current = model_or_reply(models, user, res);
  if (!current) return {};
  auto engine = models.engine_of(user, current);
  return {std::move(current), std::move(engine)};
}

// What the user's judgments teach later generations.
Result<model::Feedback> feedback_of(PersonalModels& models, const std::string& user) {
  auto judgments = models.evals.judgments(user);
  if (!judgments) return std::move(judgments).error();
  std::vector<model::Judgment> list;
  for (const auto& judgment : *judgments) {
    const auto verdict = model::parse_verdict(judgment.verdict);
    if (!verdict) continue;
    list.push_back({judgment.prompt.response, *verdict, judgment.reason.value_or(""),
                    judgment.prompt.situation, judgment.edited.value_or("")});
  }
  return model::feedback_from_judgments(list);
}

// A JSON object body, or nullopt after answering 400.
std::optional<json> json_body(const httplib::Request& req, httplib::Response& res) {
  // With exceptions off, bad text yields a discarded value, which has to be tested before anything
  // else is asked of it.
  auto body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) {
    reply_error(res, 400, "body: not JSON");
    return std::nullopt;
  }
  // Callers look fields up with value(), which throws on anything but an object.
  if (!body.is_object()) {
    reply_error(res, 400, "body: expected a JSON object");
    return std::nullopt;
  }
  return body;
}

void get_eval_prompts(const httplib::Request& req, httplib::Response& res, PersonalModels& models) {
  const auto user = user_param(req, res);
  if (!user) return;
  // Held until the prompts are stored: a deletion either removes them with their run or comes
  // after them and finds the model gone.
  const auto held = models.service.user_locks.hold(*user);
  const auto current = model_or_reply(models, *user, res);
  if (!current) return;
  auto feedback = feedback_of(models, *user);
  if (!feedback) return reply_internal(res, feedback.error());
  // Replies to messages first: they are what the page calls "the situation".
  std::vector<const json*> held_out;
  if (const auto found = current->record.find("held_out");
      found != current->record.end() && found->is_array()) {
    for (const auto& example : *found) {
      if (is_messages_kind(example.value("kind", std::string()))) held_out.push_back(&example);
    }
    for (const auto& example : *found) {
      if (!is_messages_kind(example.value("kind", std::string()))) held_out.push_back(&example);
    }
  }
  std::vector<EvalPrompt> prompts;
  const std::string job = current->record.value("job_id", std::string());
  const auto engine = models.engine_of(*user, current);
  for (const json* example : held_out) {
    if (prompts.size() == kEvalPrompts) break;
    model::ReplyRequest request;
    request.situation = example->value("situation", std::string());
    request.seed = models.next_seed();
    request.feedback = &*feedback;
    auto generated = engine->reply(request, {});
    if (!generated || generated->empty()) continue;
    prompts.push_back({0, job, request.situation, *generated});
  }
  if (auto recorded = models.evals.record_prompts(*user, prompts); !recorded) {
    return reply_internal(res, recorded.error());
  }
  json list = json::array();
  for (const auto& prompt : prompts) {
    list.push_back(
        {{"id", prompt.id}, {"situation", prompt.situation}, {"response", prompt.response}});
  }
  reply_json(res, 200, {{"prompts", std::move(list)}, {"job_id", job}});
}

// promptId as the page sends it back: the number, or its decimal text.
std::optional<int64_t> prompt_id_of(const json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    // At most 18 digits, so the largest value, 999999999999999999, fits int64_t and stoll cannot
    // throw. Signs, spaces and longer numbers are refused.
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    return std::stoll(text);
  }
  return std::nullopt;
}

// The user's version of the response beside an "edit" verdict: absent or null for none; a
// non-blank UTF-8 string of at most kMaxEditedBytes, only with "edit". nullopt after answering
// 400.
std::optional<std::optional<std::string>> edited_of(const json& body, model::Verdict verdict,
                                                    httplib::Response& res) {
  const auto found = body.find("edited");
  if (found == body.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) {
    reply_error(res, 400, "edited: expected a string");
    return std::nullopt;
  }
  if (verdict != model::Verdict::edit) {
    reply_error(res, 400, "edited: only with the verdict \"edit\"");
    return std::nullopt;
  }
  std::string text = found->get<std::string>();
  if (text.size() > kMaxEditedBytes) {
    reply_error(res, 400, "edited: longer than " + std::to_string(kMaxEditedBytes) + " bytes");
    return std::nullopt;
  }
  if (!is_valid_utf8(text)) {
    reply_error(res, 400, "edited: not valid UTF-8");
    return std::nullopt;
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    reply_error(res, 400, "edited: no text");
    return std::nullopt;
  }
  return std::optional<std::string>(std::move(text));
}

void post_eval_judgment(const httplib::Request& req, httplib::Response& res,
                        PersonalModels& models) {
  const auto user = user_param(req, res);
  if (!user) return;
  const auto body = json_body(req, res);
  if (!body) return;
  const auto prompt_id =
      body->contains("promptId") ? prompt_id_of((*body)["promptId"]) : std::nullopt;
  if (!prompt_id)
    return reply_error(res, 400, "promptId: expected the id of a prompt from eval/prompts");
  const auto verdict_value = body->value("verdict", json());
  const auto verdict = verdict_value.is_string()
                           ? model::parse_verdict(verdict_value.get<std::string>())
                           : std::nullopt;
  if (!verdict)
    return reply_error(res, 400, "verdict: expected \"accept\", \"reject\" or \"edit\"");
  std::optional<std::string> reason;
  if (body->contains("reason") && !(*body)["reason"].is_null()) {
    if (!(*body)["reason"].is_string()) return reply_error(res, 400, "reason: expected a string");
    reason = (*body)["reason"].get<std::string>();
    if (reason->size() > kMaxReasonBytes) {
      return reply_error(res, 400,
                         "reason: longer than " + std::to_string(kMaxReasonBytes) + " bytes");
    }
  }
  auto edited = edited_of(*body, *verdict, res);
  if (!edited) return;
  // A deletion of the prompt's run finishes before or after this verdict, never during it.
  const auto held = models.service.user_locks.hold(*user);
  auto prompt = models.evals.prompt(*user, *prompt_id);
  if (!prompt) return reply_internal(res, prompt.error());
  if (!*prompt) return reply_error(res, 404, "promptId: no such prompt was shown to this user");
  const std::string verdict_name = verdict_value.get<std::string>();
  if (auto stored = models.evals.add_judgment(*user, *prompt_id, verdict_name, reason, *edited);
      !stored) {
    return reply_internal(res, stored.error());
  }
  (void)models.service.audit->append(
      *user, "judged",
      {{"prompt_id", *prompt_id}, {"verdict", verdict_name}, {"edited", edited->has_value()}});
  reply_json(res, 201, {{"prompt_id", *prompt_id}, {"verdict", verdict_name}});
}

void get_opening(const httplib::Request& req, httplib::Response& res, PersonalModels& models) {
  const auto user = user_param(req, res);
  if (!user) return;
  const auto settled = settled_model_or_reply(models, *user, res);
  if (!settled.model) return;
  auto feedback = feedback_of(models, *user);
  if (!feedback) return reply_internal(res, feedback.error());
  model::ReplyRequest request;
  request.seed = models.next_seed();
  request.feedback = &*feedback;
  auto generated = settled.engine->reply(request, {});
  if (!generated || generated->empty()) {
    return reply_error(res, 422, "the model could not produce an opening line");
  }
  reply_json(res, 200, {{"line", *generated}});
}

// The newest message of a chat request, which must be the user's, as text; nullopt after
// answering 400.
std::optional<std::string> newest_user_text(const json& body, httplib::Response& res) {
  // Only the last message is examined; earlier ones neither reach the model nor cause an error.
  // Errors name it by index, so with three messages the prefix is "messages[2]".
  const auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array() || messages->empty()) {
    reply_error(res, 400, "messages: expected a non-empty list");
    return std::nullopt;
  }
  const json& newest = messages->back();
  const std::string where = "messages[" + std::to_string(messages->size() - 1) + "]";
  if (!newest.is_object() || newest.value("role", json()) != "user") {
    reply_error(res, 400, where + ".role: the newest message must be the user's");
    return std::nullopt;
  }
  const auto parts = newest.find("parts");
  if (parts == newest.end() || !parts->is_array()) {
    reply_error(res, 400, where + ".parts: expected a list");
    return std::nullopt;
  }
  std::string text;
  // Text parts are joined without a separator, so "Good" and " day" give "Good day"; parts of
  // other types are skipped.
  for (const auto& part : *parts) {
    if (!part.is_object() || part.value("type", json()) != "text") continue;
    const auto value = part.find("text");
    if (value == part.end() || !value->is_string()) {
      reply_error(res, 400, where + ".parts: a text part without a string text");
      return std::nullopt;
    }
    text += value->get<std::string>();
  }
  // Refuses text made only of whitespace; other text is returned untrimmed.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    reply_error(res, 400, where + ": no text to answer");
    return std::nullopt;
  }
  return text;
}

std::string chunk(const json& value) { return sse_message(value.dump()); }

void post_chat(const httplib::Request& req, httplib::Response& res, PersonalModels& models) {
  const auto user = user_param(req, res);
  if (!user) return;
  const auto body = json_body(req, res);
  if (!body) return;
  auto text = newest_user_text(*body, res);
  if (!text) return;
  const auto settled = settled_model_or_reply(models, *user, res);
  if (!settled.model) return;
  auto feedback = feedback_of(models, *user);
  if (!feedback) return reply_internal(res, feedback.error());
  model::ReplyRequest request;
  request.seed = models.next_seed();
  request.max_words =
      std::min(kChatMaxWords, feedback->preferred_max_words.value_or(kChatMaxWords));
  auto turn =
      ChatTurn::begin(models.service, *user, settled.model->record.value("job_id", ""), *text);
  request.situation = std::move(*text);
  const auto engine = settled.engine;
  const std::string message_id = "msg-" + std::to_string(request.seed);
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider("text/event-stream", [engine,
                                                         learned = std::move(feedback).value(),
                                                         request, message_id](
                                                            size_t,
                                                            httplib::DataSink& sink) mutable {
    request.feedback = &learned;
    auto write = [&sink](const std::string& bytes) {
      return sink.write(bytes.data(), bytes.size());
    };
    if (!write(chunk({{"type", "start"}, {"messageId", message_id}}))) return false;
    const std::string part = "text-1";
    bool writable = true;
    bool started = false;
    size_t pieces = 0;
    auto generated = engine->reply(request, [&](std::string_view piece) {
      if (!started) {
        started = true;
        writable = write(chunk({{"type", "text-start"}, {"id", part}}));
      }
      ++pieces;
      writable = writable && write(chunk({{"type", "text-delta"}, {"id", part}, {"delta", piece}}));
      return writable;
    });
    if (!writable) return false;
    if (!generated) {
      if (!write(chunk({{"type", "error"}, {"errorText", "the model could not produce a reply"}})))
        return false;
    } else {
      if (started && !write(chunk({{"type", "text-end"}, {"id", part}}))) return false;
      const char* reason = pieces >= request.max_words ? "length" : "stop";
      if (!write(chunk({{"type", "finish"}, {"finishReason", reason}}))) return false;
    }
    if (!write(sse_message("[DONE]"))) return false;
    sink.done();
    return true;
  });
  keep_streamed_reply(res, std::move(turn));
}

void get_export(const httplib::Request& req, httplib::Response& res, PersonalModels& models) {
  const auto user = user_param(req, res);
  if (!user) return;
  // Deleting the user waits for the bundle and its "exported" line, and an export after it
  // finds no model: the user's folder is never made again by an export.
  const auto held = models.service.user_locks.hold(*user);
  const auto current = model_or_reply(models, *user, res);
  if (!current) return;
  auto judgments = models.evals.judgments(*user);
  if (!judgments) return reply_internal(res, judgments.error());
  auto profile =
      models.service.curated->style_profile(current->record.value("curated_run", std::string()));
  if (!profile) return reply_internal(res, profile.error());
  std::string audit;
  {
    std::ifstream in(models.service.audit->path_for(*user), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    audit = text.str();
  }
  const auto engine = models.engine_of(*user, current);
  const bool lora = model_engine(current->record) == "lora";
  const auto reply_to = [&](const std::string& situation,
                            uint64_t seed) -> std::optional<std::string> {
    model::ReplyRequest request;
    request.situation = situation;
    request.seed = seed;
    auto reply = engine->reply(request, {});
    if (!reply) return std::nullopt;
    return std::move(reply).value();
  };
  std::vector<BundleFile> files;
  if (lora) {
    for (const char* name : {"adapter_config.json", "adapter_model.safetensors"}) {
      std::ifstream in(current->adapter_dir / name, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      if (!in)
        return reply_internal(res,
                              Error::read_error("cannot read the adapter's " + std::string(name)));
      files.emplace_back(std::string(model::kAdapterDirName) + "/" + name, bytes.str());
    }
  } else {
    files.emplace_back(std::string(model::kModelFileName), model::serialize_model(current->model));
  }
  files.emplace_back("style_profile.json", profile->value_or("{}"));
  files.emplace_back("manifest.toml", manifest_toml_of(*user, *current, now_rfc3339()));
  files.emplace_back("README.txt", bundle_readme_of(*current));
  // The language model answers a second or so per reply: the report reads fewer of them.
  files.emplace_back("eval_report.md",
                     eval_report_of(*current, *judgments, reply_to, lora ? 12 : 64));
  files.emplace_back("audit.log", std::move(audit));
  // The conversation is the user's to share or not: only on request.
  if (const std::string chat = req.get_param_value("include_chat"); chat == "1" || chat == "true") {
    auto lines = chat_history_jsonl(models.service, *user);
    if (!lines) return reply_internal(res, lines.error());
    files.emplace_back("chat_history.jsonl", std::move(lines).value());
  }
  auto zipped = zip_files(files);
  if (!zipped) return reply_internal(res, zipped.error());
  (void)models.service.audit->append(
      *user, "exported",
      {{"job_id", current->record.value("job_id", std::string())}, {"bytes", zipped->size()}});
  res.status = 200;
  res.set_header("Content-Disposition",
                 "attachment; filename=\"" + std::string(kBundleFileName) + "\"");
  res.set_content(std::move(zipped).value(), "application/zip");
}

}  // namespace

// If migrate() fails the new object is dropped and only the error returned, so whoever holds a
// PersonalModels has its eval tables in place.
Result<std::shared_ptr<PersonalModels>> open_personal_models(ServiceContext& service) {
  auto models = std::make_shared<PersonalModels>(service);
  if (auto migrated = models->evals.migrate(); !migrated) return std::move(migrated).error();
  return models;
}

void load_model_of(PersonalModels& models, const std::string& user) {
  const auto held = models.service.user_locks.hold(user);
  auto current = models.users.current(user);
  // The serve child loads its model on its own while the page goes on.
  if (current) models.engine_of(user, *current);
}

void register_model_routes(httplib::Server& server, const std::shared_ptr<PersonalModels>& models) {
  auto route =
      [models](void (*handler)(const httplib::Request&, httplib::Response&, PersonalModels&)) {
        return [models, handler](const httplib::Request& req, httplib::Response& res) {
          handler(req, res, *models);
        };
      };
  server.Get(R"(/v1/users/([^/]+)/eval/prompts)", route(get_eval_prompts));
  server.Post(R"(/v1/users/([^/]+)/eval/judgments)", route(post_eval_judgment));
  server.Get(R"(/v1/users/([^/]+)/first-meeting/opening)", route(get_opening));
  server.Post(R"(/v1/users/([^/]+)/chat)", route(post_chat));
  server.Get(R"(/v1/models/([^/]+)/export)", route(get_export));
}

std::optional<std::string> current_model_job(PersonalModels& models, std::string_view user) {
  auto current = models.users.current(user);
  if (!current) {
    // Files that cannot be read, or one of the two without the other, still belong to some
    // run: an empty id, not "none".
    if (current.error().kind == Error::Kind::not_found && !models.users.has_files(user))
      return std::nullopt;
    return std::string();
  }
  return (*current)->record.value("job_id", std::string());
}

nlohmann::ordered_json model_summary(PersonalModels& models, std::string_view user) {
  auto current = models.users.current(user);
  if (!current) return nullptr;
  const json& record = (*current)->record;
  json summary = {{"engine", model_engine(record)}};
  if (const auto base = record.find("base_model"); base != record.end() && base->is_object())
    summary["base_model"] = base->value("id", std::string());
  summary["trained_at"] = record.value("trained_at", std::string());
  summary["job_id"] = record.value("job_id", std::string());
  return summary;
}

Result<int64_t> remove_model(PersonalModels& models, std::string_view user) {
  models.stop_server(user);
  return models.users.remove(user);
}

PipelineHooks model_pipeline_hooks(const std::shared_ptr<PersonalModels>& models) {
  return {.train = [models](StageContext& context) {
    auto trained = run_train_stage(context, models->users, model::Hyperparameters{});
    // The new model's serve child starts loading now, so the first chat does not wait for it.
    if (trained) {
      if (auto current = models->users.current(context.run.user_id); current)
        (void)models->engine_of(context.run.user_id, *current);
    }
    return trained;
  }};
}

}  // namespace qnl::backend
