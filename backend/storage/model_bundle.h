// The export bundle of a user's model: personal_model_bundle.zip holding the model file, the
// style profile, a manifest of what was used, the eval report and the user's audit log.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "storage/eval_store.h"
#include "storage/user_models.h"

namespace qnl::backend {

inline constexpr std::string_view kBundleFileName = "personal_model_bundle.zip";

// A file of the bundle: its name and bytes.
using BundleFile = std::pair<std::string, std::string>;

// The bundle's file names in order: the model's own (adapter/adapter_config.json and
// adapter/adapter_model.safetensors for the language model, the n-gram model's file
// otherwise), then style_profile.json, manifest.toml, README.txt, eval_report.md, audit.log.
std::vector<std::string> bundle_file_names(const UserModel& model);

// README.txt: what the bundle holds (and which of the person's data) and how to load it.
std::string bundle_readme_of(const UserModel& model);

// manifest.toml (TOML 1.0): the bundle, the run, the data used (sources and counts as
// ingested and curated) and the model's own tables (engine; base model id, revision and
// sha256 of its weights; LoRA settings or n-gram hyper-parameters; training figures).
std::string manifest_toml_of(std::string_view user, const UserModel& model,
                             std::string_view created_at);

// The engine's reply to a held-out situation (`seed` varies per call), or nullopt.
using ReplyFunction =
    std::function<std::optional<std::string>(const std::string& situation, uint64_t seed)>;

// eval_report.md: the training and held-out losses, the word overlap of `reply_to`'s replies
// to at most `max_replies` held-out messages with the user's real ones, and every judgment.
std::string eval_report_of(const UserModel& model, const std::vector<EvalJudgment>& judgments,
                           const ReplyFunction& reply_to, size_t max_replies = 64);

// A zip archive (deflated) of `files` in order; internal error when libzip fails.
Result<std::string> zip_files(const std::vector<BundleFile>& files);

}  // namespace qnl::backend
