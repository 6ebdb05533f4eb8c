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
// The JSON forms are the ones the command-line tool writes (report/json.h),
// so the package and the tool cannot drift apart; the package parses them.
//
// Holds no state of its own beyond the module object; every engine lives in
// its capsule. No C++ exception leaves a function: each call is wrapped so an
// internal fault becomes MemoryError or RuntimeError.

#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert.h"
#include "engine/engine.h"
#include "lint/coverage.h"
#include "lint/lint.h"
#include "parser/parser.h"
#include "py_ref.h"
#include "report/json.h"

namespace ordel::py {

namespace {

constexpr const char kCapsuleName[] = "ordel._native.Engine";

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

PyObject* native_verify(PyObject*, PyObject* args) {
  return guarded_call([&]() -> PyObject* {
    PyObject* capsule = nullptr;
    PyObject* intent_name = nullptr;
    PyObject* dict = nullptr;
    if (!PyArg_ParseTuple(args, "OOO:verify", &capsule, &intent_name, &dict)) {
      return nullptr;
    }
    const Engine* engine = engine_of(capsule);
    if (engine == nullptr) {
      return nullptr;
    }
    FieldPairs fields;
    const std::optional<std::string_view> intent = verify_request(intent_name, dict, fields);
    if (!intent) {
      return nullptr;
    }
    const Result<Verdict> verdict = engine->verify(*intent, fields.pairs());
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
    PyObject* capsule = nullptr;
    PyObject* intent_name = nullptr;
    PyObject* dict = nullptr;
    if (!PyArg_ParseTuple(args, "OOO:explain", &capsule, &intent_name, &dict)) {
      return nullptr;
    }
    const Engine* engine = engine_of(capsule);
    if (engine == nullptr) {
      return nullptr;
    }
    FieldPairs fields;
    const std::optional<std::string_view> intent = verify_request(intent_name, dict, fields);
    if (!intent) {
      return nullptr;
    }
    const Result<Explanation> explained = engine->explain(*intent, fields.pairs());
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
