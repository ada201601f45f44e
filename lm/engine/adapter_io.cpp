/*
 * Saves the LoRA pairs of a net as an adapter folder, a JSON config plus a safetensors file, and
 * loads such a folder back into a net. Both directions build tensor names with the same helper, so
 * the reader looks up exactly what the writer stored. Writing fills and syncs a temporary folder
 * beside the destination before a rename puts it in place. Reading checks the config and then
 * every tensor, and changes the net only once all of that has passed.
 */
#include "engine/adapter_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

namespace qnl::lm {
namespace {

namespace fs = std::filesystem;

// For layer 0 and 'A' the name starts with base_model.model.model.layers.0.self_attn. and ends
// with .lora_A.weight, with the target's name between. Changing the pattern makes existing adapter
// files unreadable here.
std::string tensor_name(std::size_t layer, std::size_t target, char which) {
  return "base_model.model.model.layers." + std::to_string(layer) + ".self_attn." +
         kLoraTargets[target] + ".lora_" + which + ".weight";
}

// Returns success only once the bytes are synced. On failure a partial file may remain, which
// write_adapter removes with its temporary folder.
Status write_synced(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error::read_error(path.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered, so the loop continues from `done`; an interrupted
    // call is simply retried.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close can overwrite errno, so it is saved first.
      const int err = errno;
      ::close(fd);
      return Error::read_error(path.string() + ": " + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Both calls run even when fsync fails, so the descriptor is released either way.
  const bool synced = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) return Error::read_error(path.string() + ": write failed");
  return Ok{};
}

// Flushes the folder's entries, since syncing a file does not by itself make its name durable.
// This is best effort: a failure is not reported.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

Error bad(const fs::path& dir, const std::string& what) {
  return Error::read_error("adapter " + dir.string() + ": " + what);
}

}  // namespace

// Guards what write_adapter would replace whole: a free path, an empty folder or one holding
// adapter_config.json passes. The status is taken without following links, so a symlink is refused
// even when it points to an adapter folder.
Status check_adapter_destination(const fs::path& out) {
  std::error_code ec;
  const auto status = fs::symlink_status(out, ec);
  if (ec || status.type() == fs::file_type::not_found) return Ok{};
  if (status.type() != fs::file_type::directory) {
    return Error::read_error(out.string() + ": exists and is not a folder");
  }
  if (fs::is_empty(out, ec) || fs::exists(out / "adapter_config.json")) return Ok{};
  return Error::read_error(out.string() + ": exists and is not an adapter folder");
}

Status write_adapter(const LlamaNet& net, const std::string& base_model_name, const fs::path& out) {
  if (!net.has_lora()) return Error::internal("no adapter to write");
  Status destination = check_adapter_destination(out);
  if (!destination) return destination;
  std::map<std::string, F32Tensor> tensors;
  std::set<std::string> targets;
  {
    torch::NoGradGuard no_grad;
    const auto& layers = net.layers();
    for (std::size_t i = 0; i < layers.size(); ++i) {
      for (std::size_t t = 0; t < kLoraTargets.size(); ++t) {
        const LoraPair& pair = layers[i].lora[t];
        // A target without a pair in this layer is skipped, and its name enters `targets` only if
        // some layer has one.
        if (!pair.a.defined()) continue;
        targets.insert(kLoraTargets[t]);
        for (const auto& [which, tensor] : {std::pair{'A', pair.a}, std::pair{'B', pair.b}}) {
          // The copy below reads numel() floats in a row, so the values must be float32 and
          // without strides.
          const torch::Tensor values = tensor.detach().to(torch::kFloat32).contiguous();
          F32Tensor entry;
          entry.shape = values.sizes().vec();
          entry.values.assign(values.data_ptr<float>(), values.data_ptr<float>() + values.numel());
          tensors[tensor_name(i, t, which)] = std::move(entry);
        }
      }
    }
  }
  const LoraSettings& lora = net.lora_settings();
  // With use_rslora false, read_adapter derives the scale as alpha / r.
  const nlohmann::json config = {
      {"peft_type", "LORA"},
      {"task_type", "CAUSAL_LM"},
      {"base_model_name_or_path", base_model_name},
      {"r", lora.rank},
      {"lora_alpha", lora.alpha},
      {"lora_dropout", lora.dropout},
      {"target_modules", std::vector<std::string>(targets.begin(), targets.end())},
      {"bias", "none"},
      {"fan_in_fan_out", false},
      {"inference_mode", true},
      {"use_rslora", false},
      {"use_dora", false},
      {"modules_to_save", nullptr},
      {"layers_to_transform", nullptr},
      {"init_lora_weights", true},
      {"revision", nullptr},
  };

  // The temporary folder shares the destination's parent because rename cannot cross file systems.
  // A bare name such as "a" has no parent, so the current folder is used.
  const fs::path parent = out.has_parent_path() ? out.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  // An `out` of runs/a gives a name like runs/.a.tmp-1234-987. If that name is already taken,
  // create_directory returns false and the write stops instead of mixing files.
  std::random_device random;
  std::string tmp_name = ".";
  tmp_name.append(out.filename().string());
  tmp_name.append(".tmp-");
  tmp_name.append(std::to_string(::getpid()));
  tmp_name.push_back('-');
  tmp_name.append(std::to_string(random()));
  const fs::path tmp = parent / tmp_name;
  if (!fs::create_directory(tmp, ec)) return Error::read_error(tmp.string() + ": " + ec.message());
  const auto cleanup = [&] { fs::remove_all(tmp, ec); };
  Status wrote = write_synced(tmp / "adapter_config.json", config.dump(2) + "\n");
  if (wrote)
    wrote = write_synced(tmp / "adapter_model.safetensors",
                         serialize_safetensors_f32(tensors, {{"format", "pt"}}));
  if (!wrote) {
    cleanup();
    return wrote;
  }
  // The new folder's entries are flushed before the rename makes it visible under its final name.
  sync_dir(tmp);
  if (fs::exists(out)) {
    // Swap both names in one step, so `out` always names a whole adapter; then drop the old.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, out.c_str(), RENAME_EXCHANGE) != 0) {
      const int err = errno;
      cleanup();
      return Error::read_error(out.string() + ": " + std::strerror(err));
    }
  } else if (::rename(tmp.c_str(), out.c_str()) != 0) {
    const int err = errno;
    cleanup();
    return Error::read_error(out.string() + ": " + std::strerror(err));
  }
  // After a swap `tmp` holds the old adapter, which is deleted here; after a plain rename it no
  // longer exists and nothing is removed.
  cleanup();
  sync_dir(parent);
  return Ok{};
}

// Config options that this loader does not apply, such as DoRA or per-module ranks, are refused,
// because ignoring them would give different results from those the adapter was trained for.
Status read_adapter(const fs::path& dir, LlamaNet& net) {
  auto text = read_text_file(dir / "adapter_config.json");
  if (!text) return std::move(text).error();
  const nlohmann::json config = nlohmann::json::parse(*text, nullptr, false);
  if (config.is_discarded() || !config.is_object())
    return bad(dir, "adapter_config.json is not JSON");
  if (config.value("peft_type", std::string()) != "LORA") return bad(dir, "peft_type is not LORA");
  if (!config.contains("r") || !config["r"].is_number_integer() ||
      config["r"].get<int64_t>() <= 0) {
    return bad(dir, "r is not a positive integer");
  }
  LoraSettings settings;
  settings.rank = config["r"].get<std::int64_t>();
  settings.alpha = config.contains("lora_alpha") && config["lora_alpha"].is_number()
                       ? config["lora_alpha"].get<double>()
                       : 8.0;
  settings.dropout = config.contains("lora_dropout") && config["lora_dropout"].is_number()
                         ? config["lora_dropout"].get<double>()
                         : 0.0;
  if (config.value("bias", std::string("none")) != "none") return bad(dir, "bias is not \"none\"");
  if (config.value("fan_in_fan_out", false)) return bad(dir, "fan_in_fan_out is set");
  if (config.value("use_dora", false)) return bad(dir, "DoRA adapters are not supported");
  const auto modules = config.find("modules_to_save");
  if (modules != config.end() && !modules->is_null() && !modules->empty()) {
    return bad(dir, "modules_to_save is not supported");
  }
  // One rank and one alpha serve every module here, so only an absent, null or empty pattern is
  // accepted.
  for (const char* key : {"rank_pattern", "alpha_pattern"}) {
    const auto pattern = config.find(key);
    if (pattern != config.end() && !pattern->is_null() && !pattern->empty()) {
      return bad(dir, std::string(key) + " is not supported");
    }
  }
  std::set<std::string> targets;
  const auto target_list = config.find("target_modules");
  if (target_list == config.end() || !target_list->is_array()) {
    return bad(dir, "target_modules is not a list");
  }
  for (const auto& target : *target_list) {
    const std::string name = target.is_string() ? target.get<std::string>() : target.dump();
    bool known = false;
    for (const char* t : kLoraTargets) known = known || name == t;
    if (!known) return bad(dir, "target module " + name + " is not supported");
    targets.insert(name);
  }
  // With alpha 32 and r 16 the scale is 32 / 16 = 2, or 32 / 4 = 8 with use_rslora.
  const double scale = config.value("use_rslora", false)
                           ? settings.alpha / std::sqrt(static_cast<double>(settings.rank))
                           : settings.alpha / static_cast<double>(settings.rank);

  auto mapped = MappedSafetensors::open(dir / "adapter_model.safetensors");
  if (!mapped) return std::move(mapped).error();
  const auto& tensors = mapped->index().tensors;
  std::set<std::string> used;
  // Pairs are collected here first, so an error halfway leaves the net as it was. Targets not
  // listed keep an empty pair.
  std::vector<std::array<LoraPair, 4>> pairs(net.layers().size());
  try {
    for (std::size_t i = 0; i < net.layers().size(); ++i) {
      for (std::size_t t = 0; t < kLoraTargets.size(); ++t) {
        // A listed target must have both its tensors in every layer of the net; one missing tensor
        // fails the load.
        if (targets.count(kLoraTargets[t]) == 0) continue;
        const torch::Tensor& base = net.layers()[i].attn[t];
        for (const char which : {'A', 'B'}) {
          const std::string name = tensor_name(i, t, which);
          const auto found = tensors.find(name);
          if (found == tensors.end()) return bad(dir, "missing tensor " + name);
          const TensorEntry& entry = found->second;
          // B times A must have the base weight's shape: for a 2048 x 512 base and rank 8, A is 8
          // x 512 and B is 2048 x 8.
          const std::vector<std::int64_t> want =
              which == 'A' ? std::vector<std::int64_t>{settings.rank, base.size(1)}
                           : std::vector<std::int64_t>{base.size(0), settings.rank};
          if (entry.shape != want) return bad(dir, name + " does not fit the model's shape");
          torch::Dtype dtype = torch::kFloat32;
          if (entry.dtype == TensorDtype::BF16) {
            dtype = torch::kBFloat16;
          } else if (entry.dtype == TensorDtype::F16) {
            dtype = torch::kFloat16;
          } else if (entry.dtype != TensorDtype::F32) {
            return bad(dir, name + " is not a float tensor");
          }
          // The bytes are copied in their stored type and widened to float32 afterwards. The
          // tensor owns its memory, so it stays valid after the file mapping is gone.
          torch::Tensor value = torch::empty(want, torch::TensorOptions().dtype(dtype));
          std::memcpy(value.data_ptr(), entry.bytes.data(), entry.bytes.size());
          value = value.to(torch::kFloat32);
          (which == 'A' ? pairs[i][t].a : pairs[i][t].b) = value;
          used.insert(name);
        }
      }
    }
  } catch (const c10::Error& e) {
    return bad(dir, e.what_without_backtrace());
  }
  // A leftover tensor, for instance from a layer this net does not have, means the adapter would
  // be applied only in part, so it is an error.
  for (const auto& entry : tensors) {
    if (used.count(entry.first) == 0) return bad(dir, "unexpected tensor " + entry.first);
  }
  // Each layer's whole set is replaced, so pairs from an earlier adapter do not linger on targets
  // this one leaves out.
  for (std::size_t i = 0; i < pairs.size(); ++i) net.layers()[i].lora = pairs[i];
  net.declare_lora(settings, scale);
  return Ok{};
}

}  // namespace qnl::lm
