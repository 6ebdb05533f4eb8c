// ordel._native: the engine as the `ordel` package calls it.
//
// A deliberately small, function-only surface; the package turns its plain
// results into its own types and exceptions:
//
//   open(source: bytes, prefixes: list[str], addresses: list[str])
//       -> (engine, None) | (None, (kind, message, line, column))
//       The engine is an opaque capsule. A policy that does not compile gives
//       its first error (line and column are None without a position); a
//       refused channel raises ValueError with the channel's one-line reason.
//   verify(engine, intent: str, fields: dict[str, str])
//       -> True | (allowed, reason, guidance, category) | None
//       True for the one allowed verdict (no reason, ALLOWED's guidance and
//       category), so an allowed request builds no tuple and no strings;
//       None when the policy has no such intent.
//   ALLOWED: (guidance, category) of the allowed verdict.
//   intents(engine) -> list[str]
//   explain(engine, intent: str, fields: dict[str, str]) -> str | None
//       The explained verdict as JSON text, {"decided_by", "verdict",
//       "explanation"} in the forms of decision records; None as verify.
//   lint(engine) -> str
//       The policy's lint findings as a JSON array.
//   coverage(engine) -> str
//       What each intent declaration enforces, as a JSON array.
//
//   limits(engine) -> (limits, dict[str, (scope, window, ((entry, maximum), ...))]) | None
//       The session limits of the engine's policy (its `bound` entries) and,
//       per bounded intent, its scope ("session", ...), window ("10m", or
//       None) and limits; None when no intent has a bound. A
//       bound entry that cannot be read raises ValueError naming the intent,
//       the entry and its line.
//   limit_store(location: str) -> store
//       A store of limits' use: "memory", "sqlite:PATH" or
//       "redis://HOST:PORT/DB" (ValueError for any other text). Connects
//       nothing yet.
//   limit_store_name(store) -> str
//   limits_charge(limits, store, intent, fields, (session, agent, principal),
//                 now_ms) -> None | (allowed, reason, bound, store_failed, uses)
//       Counts a request the policy allowed (check-and-add, all or nothing);
//       None when the intent has no bound. session, agent and principal are
//       str or None; now_ms an int (tests) or None for the clock. uses holds
//       (amount, used, resets_at_ms | None) per limit, in the order limits()
//       lists them. A store that waits on I/O is called without the GIL.
//
// The JSON forms are the ones the command-line tool writes (report/json.h),
// so the package and the tool cannot drift apart; the package parses them.
//
// Holds no state of its own beyond the module object; every engine lives in
// its capsule. No C++ exception leaves a function: each call is wrapped so an
// internal fault becomes MemoryError or RuntimeError.

#include <algorithm>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert.h"
#include "engine/engine.h"
#include "limits/limit_store.h"
#include "limits/session_limits.h"
#include "lint/coverage.h"
#include "lint/lint.h"
#include "parser/parser.h"
#include "py_ref.h"
#include "report/json.h"

namespace ordel::py {

namespace {

constexpr const char kCapsuleName[] = "ordel._native.Engine";
constexpr const char kLimitsCapsuleName[] = "ordel._native.Limits";
constexpr const char kStoreCapsuleName[] = "ordel._native.LimitStore";

// What a capsule owns: the engine, and the source and options it was opened
// from, which linting and coverage read again.
struct Opened {
  Engine engine;
  std::string source;
  bool channels_declared = false;
};

template <typename Body>
PyObject* guarded_call(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& fault) {
    PyErr_SetString(PyExc_RuntimeError, fault.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "ordel._native: unknown internal fault");
  }
  return nullptr;
}

void destroy_engine(PyObject* capsule) noexcept {
  delete static_cast<Opened*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

const Opened* opened_of(PyObject* capsule) {
  return static_cast<const Opened*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

const Engine* engine_of(PyObject* capsule) {
  const Opened* opened = opened_of(capsule);
  return opened == nullptr ? nullptr : &opened->engine;
}

PyObject* json_to_python(const Json& json) { return to_python(json_text(json)); }

// The str items of a list, copied; a non-list or a non-str item raises
// TypeError naming `what`.
bool text_list(PyObject* list, const char* what, std::vector<std::string>& out) {
  if (!PyList_Check(list)) {
    PyErr_Format(PyExc_TypeError, "%s must be a list of str", what);
    return false;
  }
  const Py_ssize_t size = PyList_Size(list);
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PyList_GetItem(list, i);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "%s must be a list of str", what);
      return false;
    }
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item, &length);
    if (text == nullptr) {
      return false;
    }
    out.emplace_back(text, static_cast<std::size_t>(length));
  }
  return true;
}

PyObject* optional_number(const std::optional<Span>& span, std::uint64_t Span::* member) {
  if (!span) {
    return Py_NewRef(Py_None);
  }
  return PyLong_FromUnsignedLongLong((*span).*member);
}

PyObject* native_open(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    PyObject* source = nullptr;
    PyObject* prefix_list = nullptr;
    PyObject* address_list = nullptr;
    if (!PyArg_ParseTuple(args, "OOO:open", &source, &prefix_list, &address_list)) {
      return nullptr;
    }
    if (!PyBytes_Check(source)) {
      PyErr_SetString(PyExc_TypeError, "source must be bytes");
      return nullptr;
    }
    std::vector<std::string> prefixes;
    std::vector<std::string> addresses;
    if (!text_list(prefix_list, "prefixes", prefixes) ||
        !text_list(address_list, "addresses", addresses)) {
      return nullptr;
    }
    auto channels = DeclaredChannels::create(prefixes, addresses);
    if (!channels) {
      PyRef message = PyRef::steal(to_python(channels.error()));
      if (message) {
        PyErr_SetObject(PyExc_ValueError, message.get());
      }
      return nullptr;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(source, &data, &size) < 0) {
      return nullptr;
    }
    const std::string_view text(data, static_cast<std::size_t>(size));
    const bool channels_declared = !prefixes.empty() || !addresses.empty();
    Result<Engine> engine = Engine::from_source(text, EngineOptions{std::move(*channels)});
    if (!engine) {
      const PolicyError& error = engine.error();
      const std::string_view kind = error_kind_name(error.kind);
      PyRef detail = PyRef::steal(Py_BuildValue(
          "(NNNN)", to_python(kind), to_python(error.message),
          optional_number(error.span, &Span::line), optional_number(error.span, &Span::col)));
      if (!detail) {
        return nullptr;
      }
      return Py_BuildValue("(OO)", Py_None, detail.get());
    }
    auto* owned = new Opened{std::move(*engine), std::string(text), channels_declared};
    PyRef capsule = PyRef::steal(PyCapsule_New(owned, kCapsuleName, destroy_engine));
    if (!capsule) {
      delete owned;
      return nullptr;
    }
    return Py_BuildValue("(OO)", capsule.get(), Py_None);
  });
}

// The engine, intent and fields of a verify or explain call, `format` its
// argument format ("OOO:verify"). False with the Python error set.
bool read_request(PyObject* args, const char* format, const Engine*& engine,
                  std::string_view& intent, FieldPairs& fields) {
  PyObject* capsule = nullptr;
  PyObject* intent_name = nullptr;
  PyObject* dict = nullptr;
  if (!PyArg_ParseTuple(args, format, &capsule, &intent_name, &dict)) {
    return false;
  }
  engine = engine_of(capsule);
  if (engine == nullptr) {
    return false;
  }
  const std::optional<std::string_view> name = verify_request(intent_name, dict, fields);
  if (!name) {
    return false;
  }
  intent = *name;
  return true;
}

PyObject* native_verify(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    const Engine* engine = nullptr;
    std::string_view intent;
    // Used only until the verification returns, under the interpreter lock.
    FieldPairs fields(FieldPairs::Hold::kNone);
    if (!read_request(args, "OOO:verify", engine, intent, fields)) {
      return nullptr;
    }
    const Result<Verdict> verdict = engine->verify(intent, fields.pairs());
    if (!verdict) {
      return Py_NewRef(Py_None);
    }
    if (verdict->allowed && !verdict->reason && verdict->guidance == kAllowedGuidance &&
        verdict->category == VerdictCategory::ChannelPolicy) {
      return Py_NewRef(Py_True);
    }
    PyObject* reason = verdict->reason ? to_python(*verdict->reason) : Py_NewRef(Py_None);
    return Py_BuildValue("(NNNN)", PyBool_FromLong(verdict->allowed ? 1 : 0), reason,
                         to_python(verdict->guidance),
                         to_python(category_name(verdict->category)));
  });
}

PyObject* native_intents(PyObject*, PyObject* capsule) {
  return guarded_call([&]() -> PyObject* {
    const Engine* engine = engine_of(capsule);
    if (engine == nullptr) {
      return nullptr;
    }
    const std::vector<std::string> names = engine->intents();
    return to_python_list(names);
  });
}

PyObject* native_explain(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    const Engine* engine = nullptr;
    std::string_view intent;
    FieldPairs fields;
    if (!read_request(args, "OOO:explain", engine, intent, fields)) {
      return nullptr;
    }
    const Result<Explanation> explained = engine->explain(intent, fields.pairs());
    if (!explained) {
      return Py_NewRef(Py_None);
    }
    Json out;
    out["decided_by"] = explained->decided_by;
    out["verdict"] = verdict_json(explained->verdict);
    out["explanation"] = explanation_json(*explained);
    return json_to_python(out);
  });
}

PyObject* native_lint(PyObject*, PyObject* capsule) {
  return guarded_call([&]() -> PyObject* {
    const Opened* opened = opened_of(capsule);
    if (opened == nullptr) {
      return nullptr;
    }
    const auto findings =
        lint_source(opened->source, LintOptions{.channels_declared = opened->channels_declared});
    Json out = Json::array();
    if (findings) {  // it compiled once, so it compiles again
      for (const Finding& finding : *findings) {
        out.push_back(finding_json(finding));
      }
    }
    return json_to_python(out);
  });
}

PyObject* native_coverage(PyObject*, PyObject* capsule) {
  return guarded_call([&]() -> PyObject* {
    const Opened* opened = opened_of(capsule);
    if (opened == nullptr) {
      return nullptr;
    }
    const Result<Module> module = parse_source(opened->source);
    Json out = Json::array();
    if (module) {
      for (const IntentCoverage& intent : policy_coverage(*module)) {
        out.push_back(coverage_json(intent));
      }
    }
    return json_to_python(out);
  });
}

// ---- Session limits -----------------------------------------------------------

void destroy_limits(PyObject* capsule) noexcept {
  delete static_cast<SessionLimits*>(PyCapsule_GetPointer(capsule, kLimitsCapsuleName));
}

void destroy_store(PyObject* capsule) noexcept {
  delete static_cast<LimitStore*>(PyCapsule_GetPointer(capsule, kStoreCapsuleName));
}

PyObject* native_limits(PyObject*, PyObject* capsule) {
  return guarded_call([&]() -> PyObject* {
    const Opened* opened = opened_of(capsule);
    if (opened == nullptr) {
      return nullptr;
    }
    Result<SessionLimits> limits = SessionLimits::from_source(opened->source);
    if (!limits) {
      const PolicyError& error = limits.error();
      std::string text = error.message;
      if (error.span) {
        text += " (line " + std::to_string(error.span->line) + ", column " +
                std::to_string(error.span->col) + ")";
      }
      PyRef message = PyRef::steal(to_python(text));
      if (message) {
        PyErr_SetObject(PyExc_ValueError, message.get());
      }
      return nullptr;
    }
    if (limits->all().empty()) {
      return Py_NewRef(Py_None);
    }
    PyRef described = PyRef::steal(PyDict_New());
    if (!described) {
      return nullptr;
    }
    for (const IntentLimits& intent : limits->all()) {
      PyRef entries = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(intent.limits.size())));
      if (!entries) {
        return nullptr;
      }
      for (std::size_t i = 0; i < intent.limits.size(); ++i) {
        PyObject* entry = Py_BuildValue("(Nd)", to_python(intent.limits[i].entry),
                                        intent.limits[i].maximum);
        if (entry == nullptr) {
          return nullptr;
        }
        PyTuple_SetItem(entries.get(), static_cast<Py_ssize_t>(i), entry);
      }
      PyObject* window =
          intent.window_ms ? to_python(intent.window_text) : Py_NewRef(Py_None);
      PyRef value = PyRef::steal(Py_BuildValue("(NNO)", to_python(scope_name(intent.scope)),
                                               window, entries.get()));
      PyRef key = PyRef::steal(to_python(intent.intent));
      if (!value || !key || PyDict_SetItem(described.get(), key.get(), value.get()) < 0) {
        return nullptr;
      }
    }
    PyObject* list = described.get();
    auto* owned = new SessionLimits(std::move(*limits));
    PyRef held = PyRef::steal(PyCapsule_New(owned, kLimitsCapsuleName, destroy_limits));
    if (!held) {
      delete owned;
      return nullptr;
    }
    return Py_BuildValue("(OO)", held.get(), list);
  });
}

PyObject* native_limit_store(PyObject*, PyObject* spec_text) {
  return guarded_call([&]() -> PyObject* {
    const std::optional<std::string_view> text = text_arg(spec_text, "location");
    if (!text) {
      return nullptr;
    }
    const Result<StoreLocation> location = parse_store_location(*text);
    if (!location) {
      PyRef message = PyRef::steal(to_python(location.error().message));
      if (message) {
        PyErr_SetObject(PyExc_ValueError, message.get());
      }
      return nullptr;
    }
    std::unique_ptr<LimitStore> store = open_limit_store(*location);
    PyObject* held = PyCapsule_New(store.get(), kStoreCapsuleName, destroy_store);
    if (held != nullptr) {
      store.release();
    }
    return held;
  });
}

PyObject* native_limit_store_name(PyObject*, PyObject* capsule) {
  return guarded_call([&]() -> PyObject* {
    auto* store = static_cast<LimitStore*>(PyCapsule_GetPointer(capsule, kStoreCapsuleName));
    return store == nullptr ? nullptr : to_python(store->description());
  });
}

// An identifier argument: str, or None for "not given".
bool identity_arg(PyObject* object, const char* name, std::string_view& out) {
  if (object == Py_None) {
    return true;
  }
  const std::optional<std::string_view> text = text_arg(object, name);
  if (!text) {
    return false;
  }
  out = *text;
  return true;
}

PyObject* optional_clock(const std::optional<LimitClockMs>& ms) {
  return ms ? PyLong_FromLongLong(*ms) : Py_NewRef(Py_None);
}

// METH_FASTCALL: called on every bounded check, so no argument tuple.
PyObject* native_limits_charge(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded_call([&]() -> PyObject* {
    if (nargs != 6) {
      PyErr_SetString(PyExc_TypeError, "limits_charge() takes 6 arguments");
      return nullptr;
    }
    PyObject* limits_capsule = args[0];
    PyObject* store_capsule = args[1];
    PyObject* intent_name = args[2];
    PyObject* dict = args[3];
    PyObject* who = args[4];
    PyObject* now = args[5];
    if (!PyTuple_Check(who) || PyTuple_Size(who) != 3) {
      PyErr_SetString(PyExc_TypeError, "identity must be a tuple (session, agent, principal)");
      return nullptr;
    }
    PyObject* session = PyTuple_GetItem(who, 0);
    PyObject* agent = PyTuple_GetItem(who, 1);
    PyObject* principal = PyTuple_GetItem(who, 2);
    const auto* limits =
        static_cast<const SessionLimits*>(PyCapsule_GetPointer(limits_capsule, kLimitsCapsuleName));
    auto* store = static_cast<LimitStore*>(PyCapsule_GetPointer(store_capsule, kStoreCapsuleName));
    if (limits == nullptr || store == nullptr) {
      return nullptr;
    }
    const std::optional<std::string_view> intent = text_arg(intent_name, "intent");
    if (!intent) {
      return nullptr;
    }
    const IntentLimits* bounds = limits->bounds(*intent);
    if (bounds == nullptr) {
      return Py_NewRef(Py_None);
    }
    if (!dict_arg(dict, "fields")) {
      return nullptr;
    }
    // Only max_sum reads a field; max_calls alone needs no conversion.
    const bool reads_fields = std::ranges::any_of(
        bounds->limits, [](const Limit& limit) { return !limit.field.empty(); });
    FieldPairs fields;
    if (reads_fields && !fields.collect(dict)) {
      return nullptr;
    }
    LimitIdentity identity;
    if (!identity_arg(session, "session", identity.session) ||
        !identity_arg(agent, "agent", identity.agent) ||
        !identity_arg(principal, "principal", identity.principal)) {
      return nullptr;
    }
    LimitClockMs now_ms = 0;
    if (now == Py_None) {
      now_ms = system_now_ms();
    } else {
      now_ms = PyLong_AsLongLong(now);
      if (now_ms == -1 && PyErr_Occurred()) {
        return nullptr;
      }
    }
    // The views stay valid without the GIL: `fields` and the arguments hold
    // references to every string they point into.
    LimitDecision decision;
    if (store->in_process()) {
      decision = limits->charge(*store, *intent, fields.pairs(), identity, now_ms);
    } else {
      Py_BEGIN_ALLOW_THREADS
      decision = limits->charge(*store, *intent, fields.pairs(), identity, now_ms);
      Py_END_ALLOW_THREADS
    }
    PyRef uses = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(decision.uses.size())));
    if (!uses) {
      return nullptr;
    }
    // Built item by item: this runs on every bounded call, and
    // Py_BuildValue's format parsing costs more than the tuples.
    for (std::size_t i = 0; i < decision.uses.size(); ++i) {
      const LimitUse& use = decision.uses[i];
      PyRef item = PyRef::steal(PyTuple_New(3));
      if (!item) {
        return nullptr;
      }
      // SetItem steals each (possibly null) new reference; a null one fails below.
      PyObject* amount = PyFloat_FromDouble(use.amount);
      PyObject* used = PyFloat_FromDouble(use.used);
      PyObject* resets = optional_clock(use.resets_at_ms);
      PyTuple_SetItem(item.get(), 0, amount);
      PyTuple_SetItem(item.get(), 1, used);
      PyTuple_SetItem(item.get(), 2, resets);
      if (amount == nullptr || used == nullptr || resets == nullptr) {
        return nullptr;
      }
      PyTuple_SetItem(uses.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    PyRef result = PyRef::steal(PyTuple_New(5));
    if (!result) {
      return nullptr;
    }
    PyObject* reason = to_python(decision.reason);
    PyObject* bound = to_python(decision.bound);
    PyTuple_SetItem(result.get(), 0, PyBool_FromLong(decision.allowed ? 1 : 0));
    PyTuple_SetItem(result.get(), 1, reason);
    PyTuple_SetItem(result.get(), 2, bound);
    PyTuple_SetItem(result.get(), 3, PyBool_FromLong(decision.store_failed ? 1 : 0));
    PyTuple_SetItem(result.get(), 4, uses.release());
    if (reason == nullptr || bound == nullptr) {
      return nullptr;
    }
    return result.release();
  });
}

PyMethodDef native_methods[] = {
    {"open", native_open, METH_VARARGS,
     "open(source, prefixes, addresses) -> (engine, None) | (None, (kind, message, line, "
     "column))"},
    {"verify", native_verify, METH_VARARGS,
     "verify(engine, intent, fields) -> (allowed, reason, guidance, category) | None"},
    {"intents", native_intents, METH_O, "intents(engine) -> list[str]"},
    {"explain", native_explain, METH_VARARGS, "explain(engine, intent, fields) -> str | None"},
    {"lint", native_lint, METH_O, "lint(engine) -> str"},
    {"coverage", native_coverage, METH_O, "coverage(engine) -> str"},
    {"limits", native_limits, METH_O, "limits(engine) -> (limits, dict) | None"},
    {"limit_store", native_limit_store, METH_O, "limit_store(location) -> store"},
    {"limit_store_name", native_limit_store_name, METH_O, "limit_store_name(store) -> str"},
    {"limits_charge", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                          native_limits_charge)),
     METH_FASTCALL,
     "limits_charge(limits, store, intent, fields, (session, agent, principal), now_ms) -> "
     "None | (allowed, reason, bound, store_failed, uses)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef native_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "ordel._native",
    .m_doc = "The engine as the ordel package calls it; not a public interface.",
    .m_size = 0,
    .m_methods = native_methods,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace ordel::py

PyMODINIT_FUNC PyInit__native() {
  using namespace ordel;
  using ordel::py::PyRef;
  PyRef module = PyRef::steal(PyModule_Create(&py::native_def));
  if (!module) {
    return nullptr;
  }
  PyRef allowed = PyRef::steal(Py_BuildValue("(NN)", py::to_python(kAllowedGuidance),
                                             py::to_python(category_name(
                                                 VerdictCategory::ChannelPolicy))));
  if (!allowed || PyModule_AddObjectRef(module.get(), "ALLOWED", allowed.get()) < 0) {
    return nullptr;
  }
  return module.release();
}
