// The export bundle of a user's model: personal_model_bundle.zip holding the model file, the
// style profile, a manifest of what was used, the eval report and the user's audit log.
#pragma once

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

// manifest.toml: the bundle, the run, the data used (sources and counts as ingested and
// curated) and the model's own tables (hyper-parameters, training figures).
std::string manifest_toml_of(std::string_view user, const UserModel& model,
                             std::string_view created_at);

// eval_report.md: the training and held-out losses and every judgment of the user.
std::string eval_report_of(const UserModel& model, const std::vector<EvalJudgment>& judgments);

// A zip archive (deflated) of `files` in order; internal error when libzip fails.
Result<std::string> zip_files(const std::vector<BundleFile>& files);

}  // namespace qnl::backend
