#include "http/run_routes.h"

#include <map>
#include <mutex>

#include "http/json_reply.h"
#include "http/route_params.h"
#include "http/sse.h"

namespace qnl::backend {
namespace {

// Events read from storage per query while replaying.
constexpr int64_t kReplayBatch = 256;
// How often an idle stream checks that its client is still there.
constexpr std::chrono::milliseconds kClosedCheck{1000};

void post_run(const httplib::Request& req, httplib::Response& res, ServiceContext& service,
              RunManager& runs) {
  const auto user = user_param(req, res);
  if (!user) return;
  RunOptions options;
  if (!req.body.empty()) {
    const auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded()) return reply_error(res, 400, "body: not JSON");
    if (!body.is_object()) return reply_error(res, 400, "body: expected a JSON object");
    for (const auto& [name, flag] :
         {std::pair<const char*, bool*>{"skip_eval", &options.skip_eval},
          std::pair<const char*, bool*>{"skip_deploy", &options.skip_deploy}}) {
      if (!body.contains(name) || body[name].is_null()) continue;
      if (!body[name].is_boolean())
        return reply_error(res, 400, std::string(name) + ": expected true or false");
      *flag = body[name].get<bool>();
    }
  }
  // Not while a deletion of this user is under way: the run would read what it removes.
  const auto held = service.user_locks.hold(*user);
  auto started = runs.start(*user, options);
  if (!started) return reply_internal(res, started.error());
  if (const auto* conflict = std::get_if<RunConflict>(&*started)) {
    return reply_error(res, 409, "a run is already in progress for this user",
                       {{"job_id", conflict->running_job_id}});
  }
  const auto& run = std::get<RunRecord>(*started);
  reply_json(res, 202, {{"job_id", run.id}, {"state", run_state_name(run.state)}});
}

// The user and run a route's path names, with the run's record.
struct NamedRun {
  std::string user;
  std::string job;
  RunRecord record;
};

// The run of the path, or nullopt after answering 400 (a bad id), 404 or 500.
std::optional<NamedRun> run_or_reply(const httplib::Request& req, httplib::Response& res,
                                     ServiceContext& service) {
  const auto user = user_param(req, res);
  if (!user) return std::nullopt;
  const auto job = job_param(req, res, 2);
  if (!job) return std::nullopt;
  auto run = service.runs->find(*user, *job);
  if (!run) {
    reply_internal(res, run.error());
    return std::nullopt;
  }
  if (!*run) {
    reply_error(res, 404, "no such run");
    return std::nullopt;
  }
  return NamedRun{*user, *job, std::move(**run)};
}

// Stops a going run at its next step boundary; it ends with "job_finished" status "stopped",
// reason "user", and the user's previous model stays.
void post_stop(const httplib::Request& req, httplib::Response& res, ServiceContext& service,
               RunManager& runs) {
  const auto run = run_or_reply(req, res, service);
  if (!run) return;
  if (run->record.state != RunState::running ||
      !runs.request_stop(run->user, run->job, StopReason::user)) {
    return reply_error(res, 409, "this run has already ended");
  }
  (void)service.audit->append(run->user, "run_stop_requested",
                              {{"job_id", run->job}, {"reason", "user"}});
  reply_json(res, 202, {{"job_id", run->job}, {"state", "stopping"}});
}

// Counts open event streams per user and in total.
class StreamSlots {
 public:
  // A held slot, given back when the last copy goes.
  using Slot = std::shared_ptr<void>;

  // A slot for one of `user`'s streams; null when a bound is reached.
  Slot take(const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t& mine = per_user_[user];
    if (total_ >= kMaxStreams || mine >= kMaxStreamsPerUser) {
      if (mine == 0) per_user_.erase(user);
      return nullptr;
    }
    ++mine;
    ++total_;
    return Slot(this, [this, user](void*) { give_back(user); });
  }

 private:
  void give_back(const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    --total_;
    if (auto found = per_user_.find(user); found != per_user_.end() && --found->second == 0)
      per_user_.erase(found);
  }

  std::mutex mutex_;
  std::map<std::string, size_t> per_user_;
  size_t total_ = 0;
};

// Streams the run's stored events after the resume point, then live ones, until
// "job_finished" (followed by the data "[DONE]"), the client leaving, or shutdown.
class EventStream {
 public:
  EventStream(ServiceContext& service, std::string run_id, int64_t after, StreamSlots::Slot slot)
      : service_(service), run_id_(std::move(run_id)), after_(after), slot_(std::move(slot)) {}

  bool next(httplib::DataSink& sink) {
    if (!started_) {
      started_ = true;
      if (!write(sink, sse_retry(2000))) return false;
    }
    for (;;) {
      const bool stopping = service_.events->shutting_down();
      auto events = service_.runs->events_after(run_id_, after_, kReplayBatch);
      if (!events) return false;
      if (!events->empty()) {
        for (const auto& event : *events) {
          if (!write(sink, sse_message(event_json(run_id_, event), event.seq))) return false;
          after_ = event.seq;
          if (event.event == "job_finished") return finish(sink, true);
        }
        return true;
      }
      // The service stops once its runs have recorded their end; that was sent above.
      if (stopping) return finish(sink, false);
      // Nothing new: a finished run (a client resuming after its last event) ends here.
      auto run = service_.runs->find_by_id(run_id_);
      if (!run) return false;
      if (*run && (*run)->state != RunState::running) {
        // The final event may have landed between the two reads; send it before ending.
        auto late = service_.runs->events_after(run_id_, after_, 1);
        if (!late) return false;
        if (!late->empty()) continue;
        return finish(sink, true);
      }
      // Waits in short slices so that a client that went away gives its stream's place back
      // within a second, not at the next keep-alive.
      if (!service_.events->wait_for_news(run_id_, after_, kClosedCheck)) {
        if (!sink.is_writable()) return false;
        idle_ += kClosedCheck;
        if (idle_ >= kStreamKeepAlive) {
          idle_ = {};
          if (!write(sink, sse_comment("keep-alive"))) return false;
        }
      } else {
        idle_ = {};
      }
    }
  }

 private:
  bool write(httplib::DataSink& sink, const std::string& text) {
    return sink.write(text.data(), text.size());
  }

  bool finish(httplib::DataSink& sink, bool done_marker) {
    if (done_marker && !write(sink, sse_message("[DONE]"))) return false;
    sink.done();
    return true;
  }

  ServiceContext& service_;
  std::string run_id_;
  int64_t after_;
  StreamSlots::Slot slot_;
  std::chrono::milliseconds idle_{0};
  bool started_ = false;
};

void get_events(const httplib::Request& req, httplib::Response& res, ServiceContext& service,
                StreamSlots& slots) {
  const auto run = run_or_reply(req, res, service);
  if (!run) return;
  int64_t after = 0;
  if (req.has_header("Last-Event-ID"))
    after = parse_last_event_id(req.get_header_value("Last-Event-ID")).value_or(0);
  auto slot = slots.take(run->user);
  if (!slot) {
    res.set_header("Retry-After", "5");
    return reply_error(res, 503, "too many open event streams; close one and try again");
  }
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Accel-Buffering", "no");
  auto stream = std::make_shared<EventStream>(service, run->job, after, std::move(slot));
  res.set_chunked_content_provider("text/event-stream", [stream](size_t, httplib::DataSink& sink) {
    return stream->next(sink);
  });
}

}  // namespace

void register_run_routes(httplib::Server& server, ServiceContext& service, RunManager& runs) {
  server.Post(R"(/v1/users/([^/]+)/runs)",
              [&service, &runs](const httplib::Request& req, httplib::Response& res) {
                post_run(req, res, service, runs);
              });
  server.Post(R"(/v1/users/([^/]+)/runs/([^/]+)/stop)",
              [&service, &runs](const httplib::Request& req, httplib::Response& res) {
                post_stop(req, res, service, runs);
              });
  auto slots = std::make_shared<StreamSlots>();
  server.Get(R"(/v1/users/([^/]+)/runs/([^/]+)/events)",
             [&service, slots](const httplib::Request& req, httplib::Response& res) {
               get_events(req, res, service, *slots);
             });
}

}  // namespace qnl::backend
