// The seven C functions against their documented behaviour, with NULL
// pointers, counts that do not match the arrays and text that is not UTF-8.
//
// Input: pieces separated by NUL bytes (C texts cannot hold one).
//   piece 0: control values, each the byte minus '0' (so "0" is 0; a
//   missing one is 0):
//     [0] how the handle is opened: low two bits 0 = a fixed policy (the
//         rest selects which), 1 = piece 1 as source, 2 = piece 1 written to
//         a file and opened by path (each byte 0x01 in it becomes a NUL),
//         3 = a NULL source;
//     [1] the count passed: 0 = the number of pairs, 1 = zero, 2 = -1,
//         3 = INT32_MIN, 4 = half the pairs, 5 = INT32_MAX (the key array
//         always ends in a NULL);
//     [2] one more than the index of a NULL key, [3] of a NULL value (0 for
//         none);
//     [4] bits: 1 = NULL key array, 2 = NULL value array, 4 = NULL intent,
//         8 = NULL handle.
//   piece 1: the source; piece 2: the intent name; then keys and values
//   alternating (a final key without its value gets a NULL value).
//
// Each outcome is compared with a model built from the C++ engine and the
// documented steps: result 1/0/-1, the error and denial texts (NUL stored as
// backslash and zero), texts unchanged by a call with a NULL handle or
// intent, and the same outcome when the call is repeated.
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "fuzz_support.h"
#include "ordel/ordel.h"
#include "text/utf8.h"

namespace {

using ordel_fuzz::require;

struct Outcome {
  int32_t result;
  std::string error;
  std::string denied;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The stored form of a message: each NUL shown as backslash and zero.
std::string stored(std::string_view message) {
  std::string out;
  for (const char c : message) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

Outcome observe(const ordel_engine* handle, int32_t result) {
  const char* error = ordel_errmsg(handle);
  const char* denied = ordel_denied_reason(handle);
  require(error != nullptr && denied != nullptr, "texts are never NULL");
  return {result, error, denied};
}

// A handle together with the engine the model uses for it (none when the
// open failed).
struct Opened {
  ordel_engine* handle = nullptr;
  std::optional<ordel::Engine> model;
};

Opened open_source(const char* source) {
  Opened opened{ordel_engine_open_source(source), std::nullopt};
  if (source == nullptr) {
    require(opened.handle == nullptr, "a NULL source gives no handle");
    return opened;
  }
  require(opened.handle != nullptr, "a source gives a handle");
  std::string want_error;
  if (!ordel::text::is_valid_utf8(source)) {
    want_error = "source is not valid UTF-8";
  } else if (auto engine = ordel::Engine::from_source(source)) {
    opened.model.emplace(std::move(*engine));
  } else {
    want_error = stored(engine.error().text());
  }
  require(observe(opened.handle, 0) == Outcome{0, want_error, ""}, "texts after opening a source");
  return opened;
}

const std::string& scratch_path() {
  static const std::string path = [] {
    std::string p = "/tmp/ordel-c-api-fuzz-" + std::to_string(getpid()) + ".odl";
    std::atexit([] { std::remove(scratch_path().c_str()); });
    return p;
  }();
  return path;
}

Opened open_file(std::string content) {
  for (char& c : content) {
    if (c == '\x01') {
      c = '\0';
    }
  }
  const std::string& path = scratch_path();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  require(file != nullptr, "the scratch file can be written");
  require(std::fwrite(content.data(), 1, content.size(), file) == content.size(),
          "the scratch file is written");
  std::fclose(file);

  Opened opened{ordel_engine_open(path.c_str()), std::nullopt};
  require(opened.handle != nullptr, "a path gives a handle");
  std::string want_error;
  if (auto engine = ordel::Engine::from_file(path)) {
    opened.model.emplace(std::move(*engine));
  } else {
    want_error = stored(engine.error().text());
  }
  require(observe(opened.handle, 0) == Outcome{0, want_error, ""}, "texts after opening a file");
  return opened;
}

// One handle per fixed policy, open for the whole run (never closed, so
// still reachable at exit): the texts each input finds there are those of an
// earlier input's call.
Opened& fixed_policy(std::size_t index) {
  static std::vector<Opened>* const opened = [] {
    auto* out = new std::vector<Opened>();
    for (const std::string_view source : ordel_fuzz::kPolicies) {
      out->push_back(open_source(std::string(source).c_str()));
      require(out->back().model.has_value(), "every fixed policy compiles");
    }
    return out;
  }();
  return (*opened)[index % opened->size()];
}

// The documented steps of ordel_verify on a handle that is not NULL, given
// a non-NULL intent.
Outcome model_verify(const Opened& opened, const char* intent, const char* const* keys,
                     const char* const* values, int32_t count) {
  const auto error = [](std::string_view message) { return Outcome{-1, stored(message), ""}; };
  if (!opened.model) {
    return error("engine not initialized (open failed)");
  }
  if (!ordel::text::is_valid_utf8(intent)) {
    return error("intent name is not valid UTF-8");
  }
  std::vector<ordel::FieldPair> fields;
  if (count > 0 && keys != nullptr && values != nullptr) {
    for (int32_t i = 0; i < count && keys[i] != nullptr; ++i) {
      if (!ordel::text::is_valid_utf8(keys[i])) {
        return error("field key is not valid UTF-8");
      }
      if (values[i] == nullptr) {
        break;
      }
      if (!ordel::text::is_valid_utf8(values[i])) {
        return error("field value is not valid UTF-8");
      }
      fields.emplace_back(keys[i], values[i]);
    }
  }
  const ordel::Result<ordel::Verdict> verdict = opened.model->verify(intent, fields);
  if (!verdict) {
    return error(verdict.error().text());
  }
  if (verdict->allowed) {
    return {1, "", ""};
  }
  return {0, "", stored(verdict->reason ? std::string_view(*verdict->reason) : verdict->guidance)};
}

std::vector<std::string_view> split_at_nul(std::string_view input) {
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t end = input.find('\0');
    pieces.push_back(input.substr(0, end));
    if (end == std::string_view::npos) {
      return pieces;
    }
    input.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> pieces =
      split_at_nul({reinterpret_cast<const char*>(data), size});
  const auto control = [&](std::size_t i) -> unsigned {
    if (i >= pieces[0].size()) {
      return 0;
    }
    return static_cast<unsigned char>(pieces[0][i] - '0');
  };
  const auto piece = [&](std::size_t i) {
    return std::string(i < pieces.size() ? pieces[i] : std::string_view{});
  };

  require(std::string_view(ordel_version()) == "0.1.0", "the interface version");
  require(*ordel_errmsg(nullptr) == '\0' && *ordel_denied_reason(nullptr) == '\0',
          "a NULL handle has empty texts");
  require(ordel_engine_open(nullptr) == nullptr, "a NULL path gives no handle");
  ordel_engine_close(nullptr);

  Opened own;
  Opened* opened = &own;
  switch (control(0) & 3) {
    case 0:
      opened = &fixed_policy(control(0) >> 2);
      break;
    case 1:
      own = open_source(piece(1).c_str());
      break;
    case 2:
      own = open_file(piece(1));
      break;
    case 3:
      own = open_source(nullptr);
      return 0;
  }

  // The request's texts, owned here; the arrays point into them.
  const std::string intent_text = piece(2);
  std::vector<std::string> texts;
  for (std::size_t i = 3; i < pieces.size(); ++i) {
    texts.emplace_back(pieces[i]);
  }
  const std::size_t pairs = (texts.size() + 1) / 2;
  std::vector<const char*> keys(pairs + 1, nullptr);
  std::vector<const char*> values(pairs + 1, nullptr);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    (i % 2 == 0 ? keys : values)[i / 2] = texts[i].c_str();
  }
  if (control(2) >= 1 && control(2) <= pairs) {
    keys[control(2) - 1] = nullptr;
  }
  if (control(3) >= 1 && control(3) <= pairs) {
    values[control(3) - 1] = nullptr;
  }
  int32_t count = static_cast<int32_t>(pairs);
  switch (control(1)) {
    case 1: count = 0; break;
    case 2: count = -1; break;
    case 3: count = INT32_MIN; break;
    case 4: count = static_cast<int32_t>(pairs / 2); break;
    // Reads stop at the NULL that ends the key array.
    case 5: count = INT32_MAX; break;
    default: break;
  }
  const unsigned nulls = control(4);
  const char* const* key_array = (nulls & 1) ? nullptr : keys.data();
  const char* const* value_array = (nulls & 2) ? nullptr : values.data();
  const char* intent = (nulls & 4) ? nullptr : intent_text.c_str();
  ordel_engine* handle = (nulls & 8) ? nullptr : opened->handle;

  if (handle == nullptr || intent == nullptr) {
    const Outcome before = observe(opened->handle, 0);
    const int32_t result = ordel_verify(handle, intent, key_array, value_array, count);
    require(result == -1, "a NULL handle or intent gives -1");
    require(observe(opened->handle, 0) == before, "a NULL handle or intent changes no text");
  } else {
    const Outcome want = model_verify(*opened, intent, key_array, value_array, count);
    for (int round = 0; round < 2; ++round) {
      const int32_t result = ordel_verify(handle, intent, key_array, value_array, count);
      require(observe(handle, result) == want, "ordel_verify as documented");
    }
  }

  if (opened == &own) {
    ordel_engine_close(own.handle);
  }
  return 0;
}
