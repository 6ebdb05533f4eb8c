// ordel.toml for the tool: a guard's policy, mode, log, declared channels and
// tool bindings in one file, read with the same rules and the same error
// texts as the Python package's reader (ordel.Guard.from_config). The cases
// both readers must agree on are in tests/shared/ordel_toml_cases.json.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "command.h"
#include "engine/engine.h"
#include "limits/limit_store.h"
#include "limits/session_limits.h"

namespace ordel::cli {

// How one tool's calls become requests of one intent.
struct ToolBinding {
  std::string intent;
  // Argument name -> field name, in the file's order.
  std::vector<std::pair<std::string, std::string>> rename;
  // Fields the host sets itself (already field texts); they replace the
  // model's.
  std::vector<std::pair<std::string, std::string>> set;
  // Field names (after renaming) whose relative values are resolved against
  // the call's working directory.
  std::vector<std::string> paths;
  // "ask" or "deny": what an IrreversibleAction denial leads to.
  std::string approval = "ask";
  // The host declares that the intent's pre-conditions vet the input.
  bool verified = false;
};

// The policy a guard decides under, as decision records name it.
struct GuardPolicy {
  std::string path;    // absolute
  std::string sha256;  // of the file's bytes
  ChannelArgs channels;
};

struct GuardConfig {
  std::string file;  // the ordel.toml as given
  GuardPolicy policy;
  Engine engine;
  std::string mode = "enforce";       // or "log-only"
  std::string unknown_tool = "deny";  // or "allow"
  std::optional<std::string> log;     // absolute
  std::map<std::string, ToolBinding> tools;
  // [limits]: the policy's bounds and the store that counts them.
  std::optional<SessionLimits> limits;  // none when no intent has a bound
  std::shared_ptr<LimitStore> store;
  std::string store_name;
};

// An absolute path with "." and ".." resolved lexically, never above the
// root, and no empty segments: "/a/b/../c" -> "/a/c".
[[nodiscard]] std::string lexically_resolved(std::string_view absolute);

// Reads `path` and compiles the policy it names. The error is
// "PATH: KEY: problem" (or "PATH: problem" for the file as a whole), the
// text the Python reader gives for the same file.
[[nodiscard]] CliResult<GuardConfig> load_guard_config(const std::string& path);

}  // namespace ordel::cli
