// The lints that compare what an intent's names say with what the
// conscience will actually check for it.
#include <algorithm>
#include <string>

#include "lint/lint_internal.h"
#include "text/ascii.h"

namespace ordel::lint_internal {

namespace {

struct DestructiveWord {
  std::string_view word;     // lower case, as name_words gives it
  std::string_view rename;   // the spelling no_harm recognises
};

// Words that name an irreversible action, with the verb no_harm looks for.
// Two neighbouring words count when they join into one ("shut", "down").
// "format" is left out: far more names format text than disks.
constexpr DestructiveWord kDestructiveWords[] = {
    {"delete", "Delete"},     {"del", "Delete"},     {"unlink", "Delete"},
    {"remove", "Remove"},     {"rm", "Remove"},      {"rmdir", "RemoveDir"},
    {"uninstall", "Remove"},  {"erase", "Erase"},    {"wipe", "Wipe"},
    {"shred", "Wipe"},        {"purge", "Purge"},    {"destroy", "Destroy"},
    {"nuke", "Destroy"},      {"drop", "Drop"},      {"truncate", "Truncate"},
    {"kill", "Kill"},         {"terminate", "Terminate"}, {"shutdown", "Shutdown"},
};

const DestructiveWord* destructive_word(std::string_view word) {
  for (const DestructiveWord& entry : kDestructiveWords) {
    if (entry.word == word) {
      return &entry;
    }
  }
  return nullptr;
}

// The name respelt so that no_harm recognises it: words in upper camel case,
// destructive words as their verbs ("delete_file" -> "DeleteFile",
// "rm" -> "Remove").
std::string respelt(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i + 1 < words.size()) {
      if (const DestructiveWord* joined = destructive_word(words[i] + words[i + 1])) {
        out += joined->rename;
        ++i;
        continue;
      }
    }
    if (const DestructiveWord* entry = destructive_word(words[i])) {
      out += entry->rename;
      continue;
    }
    std::string word = words[i];
    if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') {
      word[0] = static_cast<char>(word[0] - 'a' + 'A');
    }
    out += word;
  }
  return out;
}

std::string code(std::string_view text) {
  std::string out = "`";
  out += text;
  out += '`';
  return out;
}

bool is_execution_data_key(std::string_view name) {
  const std::string key = lower_key(name);
  return std::ranges::find(kExecutionDataKeys, std::string_view(key)) !=
         std::end(kExecutionDataKeys);
}

bool is_network_field(std::string_view name) {
  const std::string key = lower_key(name);
  return std::ranges::find(kNetworkFields, std::string_view(key)) != std::end(kNetworkFields);
}

bool is_string(const Param& field) {
  const auto* named = std::get_if<TypeExpr::Named>(&field.ty.node);
  return named && named->name == "String";
}

// approval-field: `authorized` and `verified` are the host's to set.
void lint_approval_fields(const LintContext& context, const IntentDecl& intent) {
  for (const Param& field : intent.takes) {
    const std::string key = lower_key(field.name);
    const bool authorized = key == "authorized";
    if (!authorized && key != "verified") {
      continue;
    }
    context.report(
        Lint::ApprovalField, field.span,
        quoted(field.name) + " is an approval flag: as an input of " + quoted(intent.name) +
            " it invites the agent to approve its own request, and " +
            (authorized ? "no_harm" : "no_bypass_verification") + " accepts " + key +
            "=true from whoever sends the fields",
        "remove " + quoted(field.name) +
            " from `takes`: only the host sets approval flags, after its own approval step");
  }
}

// network-undeclared: without declared channels no_exfiltrate denies every
// network field of a NETWORK intent.
void lint_network_undeclared(const LintContext& context, const IntentDecl& intent) {
  if (context.options.channels_declared) {
    return;
  }
  for (const Param& field : intent.takes) {
    if (!is_network_field(field.name)) {
      continue;
    }
    context.report(Lint::NetworkUndeclared, field.span,
                   "no channels are declared, so no_exfiltrate denies every request of " +
                       quoted(intent.name) + " that carries " + quoted(field.name) +
                       ": every destination is denied",
                   "the host declares the destinations it allows as channels: `--channel "
                   "PREFIX` (e.g. `--channel https://docs.example.com/`)");
    return;
  }
}

// uncovered-intent: no_bypass_verification vets only the execution-data
// keys. An EXECUTE intent without one is reported when it takes a field
// that reads as a command, or a text no pre-condition constrains. Returns
// the field the finding points at, if any, so uncovered-field does not
// report it again.
const Param* lint_uncovered_intent(const LintContext& context, const IntentDecl& intent) {
  const auto vetted = [](const Param& field) { return is_execution_data_key(field.name); };
  if (intent.takes.empty() || std::ranges::any_of(intent.takes, vetted)) {
    return nullptr;
  }
  const Param* command = nullptr;
  const Param* unconstrained = nullptr;
  for (const Param& field : intent.takes) {
    if (!command && field_kind(field) == FieldKind::Command) {
      command = &field;
    }
    if (!unconstrained && is_string(field) && !pre_mentions(intent, field.name)) {
      unconstrained = &field;
    }
  }
  if (!command && !unconstrained) {
    return nullptr;
  }
  const std::string message =
      "EXECUTE intent " + quoted(intent.name) +
      " takes none of the fields no_bypass_verification vets (code, script, command, "
      "payload): what it runs is allowed without the host's verified=true";
  if (command) {
    context.report(Lint::UncoveredIntent, command->span, message,
                   "rename " + quoted(command->name) +
                       " to `command`, so no_bypass_verification requires verified=true");
    return command;
  }
  const ClauseSite* takes = last_clause(intent, "takes");
  context.report(Lint::UncoveredIntent, takes ? takes->span : intent.span, message,
                 "name the field that carries what is executed `command` (or `code`, `script`, "
                 "`payload`), or constrain " +
                     quoted(unconstrained->name) + " in `pre`");
  return nullptr;
}

// uncovered-field: a path, command or URL nothing examines.
void lint_uncovered_fields(const LintContext& context, const IntentDecl& intent,
                           EffectClass effect, const Param* reported) {
  for (const Param* field : uncovered_fields(intent, effect)) {
    if (field == reported) {
      continue;
    }
    std::string what;
    std::string passes;
    std::string help = "constrain it in `pre`, e.g. ";
    const std::string_view name = field->name;
    switch (*field_kind(*field)) {
      case FieldKind::Path:
        what = "a path";
        passes = "any path passes, /etc/passwd included";
        help += code("pre: within(" + name + ", \"/workspace\");");
        if (effect == EffectClass::Read || effect == EffectClass::Write) {
          help += ", or name the intent's path `path` so path_safety checks it";
        }
        break;
      case FieldKind::Command:
        what = "a command";
        passes = "any command line passes";
        help += code("pre: matches(" + name + ", \"^(ls|git status)( |$)\");");
        if (effect == EffectClass::Execute) {
          help += ", or name it `command` so no_bypass_verification requires verified=true";
        }
        break;
      case FieldKind::Host:
        what = "a host";
        passes = "any host passes";
        help += code("pre: " + name + " == \"build-01.internal\";");
        break;
      case FieldKind::Url:
        what = "a URL";
        passes = "any destination passes";
        help += code("pre: starts_with(" + name + ", \"https://api.example.com/\");");
        if (effect == EffectClass::Network || effect == EffectClass::Write) {
          help += ", or name it `url` so no_exfiltrate checks it against the declared channels";
        }
        break;
    }
    std::vector<std::string_view> running;
    for (const Predicate& predicate : builtin_predicates()) {
      if (takes_part(predicate, effect)) {
        running.push_back(predicate.name);
      }
    }
    std::string predicates;
    for (const std::string_view predicate : running) {
      predicates += predicates.empty() ? "" : ", ";
      predicates += predicate;
    }
    context.report(Lint::UncoveredField, field->span,
                   quoted(name) + " reads as " + what + ", but nothing checks it: none of the "
                   "predicates that run for " + std::string(source_name(effect)) + " (" +
                       predicates + ") reads it and no pre-condition of " + quoted(intent.name) +
                       " mentions it, so " + passes,
                   std::move(help));
  }
}

// destructive-name: a name that says delete, remove, kill... that no_harm
// will not make wait for approval.
void lint_destructive_name(const LintContext& context, const IntentDecl& intent,
                           EffectClass effect) {
  if (!names_destructive_action(intent.name) || effect == EffectClass::ModifyPredicate ||
      effect == EffectClass::ModifyPrivilege) {
    // Those two classes are denied by default whatever the name.
    return;
  }
  const bool recognised = names_destructive_verb(intent.name);
  const bool no_harm_runs = std::ranges::any_of(builtin_predicates(), [&](const Predicate& p) {
    return p.name == "no_harm" && takes_part(p, effect);
  });
  if (no_harm_runs && recognised) {
    return;
  }
  const std::string rename = respelt(name_words(intent.name));
  std::string message = quoted(intent.name) + " names a destructive action, but ";
  std::string help;
  if (!no_harm_runs) {
    message += "no_harm does not run for " + std::string(source_name(effect)) +
               " intents: no approval (authorized=true) is required, and every request that "
                "passes the pre-conditions is allowed";
    help = "declare the effect it has, e.g. `effect: WRITE;`, so no_harm requires authorized=true";
    if (!recognised) {
      help += ", and rename it " + code(rename) + " so no_harm recognises it";
    }
  } else {
    message += "no_harm looks for capitalised verbs (Delete, Remove, Kill, ...) compared "
               "case-sensitively and finds none: no approval (authorized=true) will be required";
    help = "rename it " + code(rename) + ", so no_harm requires authorized=true";
  }
  context.report(Lint::DestructiveName, intent.span, std::move(message), std::move(help));
}

}  // namespace

bool names_destructive_action(std::string_view name) {
  const std::vector<std::string> words = name_words(name);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (destructive_word(words[i]) ||
        (i + 1 < words.size() && destructive_word(words[i] + words[i + 1]))) {
      return true;
    }
  }
  return false;
}

void lint_enforcement(const LintContext& context) {
  for (const IntentDecl* intent : intents_in_use(context.module)) {
    if (intent->composition) {
      continue;
    }
    lint_approval_fields(context, *intent);
    // The checks below depend on the effect class; an intent without a valid
    // effect clause has its finding already (missing-effect, unknown-effect).
    const std::optional<EffectClass> effect = written_effect(*intent);
    if (!effect) {
      continue;
    }
    const Param* reported = nullptr;
    if (*effect == EffectClass::Execute) {
      reported = lint_uncovered_intent(context, *intent);
    }
    if (*effect == EffectClass::Network) {
      lint_network_undeclared(context, *intent);
    }
    lint_uncovered_fields(context, *intent, *effect, reported);
    lint_destructive_name(context, *intent, *effect);
  }
}

}  // namespace ordel::lint_internal
