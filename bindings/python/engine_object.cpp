// The OrdelEngine class: one shared, immutable engine and the synchronous
// operations on it. Every operation holds the interpreter lock from start to
// end; the engine is only read, so instances may be used from any thread.

#include <memory>
#include <new>
#include <string>
#include <utility>

#include "convert.h"
#include "objects.h"
#include "py_ref.h"

namespace ordel::py {

namespace {

// The engine is shared with every awaitable operation still in flight, hence
// the atomically counted pointer.
struct EngineObject {
  // The host allocates this struct as raw memory, so the shared_ptr member is never constructed or
  // destroyed by it: new_engine_object builds it with placement new, and engine_dealloc calls its
  // destructor by hand before freeing the memory.
  PyObject_HEAD
  std::shared_ptr<const Engine> engine;
};

// Null until create_engine_type records the new type here. new_engine_object allocates from it, so
// the type must be created before any engine object is made.
PyTypeObject* engine_type = nullptr;

// No type or null check: it assumes `self` was made by new_engine_object with a non-null engine,
// as every caller in this file passes.
const Engine& engine_ref(PyObject* self) noexcept { return *engine_of(self); }

// ---- Docstrings ------------------------------------------------------------------

constexpr const char kEngineDoc[] =
    "Ordel Policy Engine\n"
    "\n"
    "The main interface for loading policies and verifying intents.\n"
    "Supports both sync and async usage for integration with agent frameworks.\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    from ordel import OrdelEngine\n"
    "\n"
    "    # Load from file\n"
    "    engine = OrdelEngine.from_file(\"security.odl\")\n"
    "\n"
    "    # Or load from source string\n"
    "    engine = OrdelEngine.from_source('''\n"
    "        module security {\n"
    "            intent ReadFile {\n"
    "                takes: path: String;\n"
    "                gives: content: String;\n"
    "                effect: READ;\n"
    "                conscience: path_safety;\n"
    "            }\n"
    "        }\n"
    "    ''')\n"
    "\n"
    "    # Sync verification\n"
    "    verdict = engine.verify(\"ReadFile\", {\"path\": \"/tmp/data.txt\"})\n"
    "\n"
    "    # Async verification (non-blocking for agent frameworks)\n"
    "    verdict = await engine.verify_async(\"ReadFile\", {\"path\": \"/tmp/data.txt\"})\n"
    "    ```";

// The "name(args)\n--\n\n" opening is the host's signature convention; the part before "--"
// becomes the function's __text_signature__ and the rest its __doc__.
constexpr const char kFromFileDoc[] =
    "from_file(path)\n"
    "--\n"
    "\n"
    "Load an Ordel policy from a file\n"
    "\n"
    "Args:\n"
    "    path: Path to the .odl policy file\n"
    "\n"
    "Returns:\n"
    "    OrdelEngine instance\n"
    "\n"
    "Raises:\n"
    "    ValueError: If the policy file cannot be loaded";

constexpr const char kFromSourceDoc[] =
    "from_source(source)\n"
    "--\n"
    "\n"
    "Load an Ordel policy from source code\n"
    "\n"
    "Args:\n"
    "    source: Ordel policy source code as a string\n"
    "\n"
    "Returns:\n"
    "    OrdelEngine instance\n"
    "\n"
    "Raises:\n"
    "    ValueError: If the policy source is invalid";

// "$self" in the signature line marks the bound instance, so introspection shows only
// (intent_name, fields).
constexpr const char kVerifyDoc[] =
    "verify($self, intent_name, fields)\n"
    "--\n"
    "\n"
    "Verify an intent against the policy (sync)\n"
    "\n"
    "This is a pure operation - no side effects, fully deterministic.\n"
    "\n"
    "Args:\n"
    "    intent_name: Name of the intent to verify\n"
    "    fields: Dictionary of parameter names to values\n"
    "\n"
    "Returns:\n"
    "    Verdict indicating whether the intent is allowed\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: If verification fails unexpectedly";

constexpr const char kIntentsDoc[] =
    "intents($self)\n"
    "--\n"
    "\n"
    "Get a list of all intent names in the policy\n"
    "\n"
    "Returns:\n"
    "    List of intent name strings";

constexpr const char kIntentSignatureDoc[] =
    "intent_signature($self, name)\n"
    "--\n"
    "\n"
    "Get the signature of an intent\n"
    "\n"
    "Args:\n"
    "    name: Intent name\n"
    "\n"
    "Returns:\n"
    "    IntentSignature if found, None otherwise";

constexpr const char kHasIntentDoc[] =
    "has_intent($self, name)\n"
    "--\n"
    "\n"
    "Check if an intent exists in the policy\n"
    "\n"
    "Args:\n"
    "    name: Intent name to check\n"
    "\n"
    "Returns:\n"
    "    True if intent exists, False otherwise";

// ---- Parameters ------------------------------------------------------------------

constexpr Params<1> kPathParams{"O:from_file", {"path", nullptr}};
// Each "O" accepts any object; type checks come afterwards from text_arg, so a wrong type is
// reported under the parameter's own name.
constexpr Params<1> kSourceParams{"O:from_source", {"source", nullptr}};
// The format holds one "O" per name, and `names` needs N + 1 entries because the parser reads
// names until the terminating null.
constexpr Params<2> kVerifyParams{"OO:verify", {"intent_name", "fields", nullptr}};
constexpr Params<1> kSignatureParams{"O:intent_signature", {"name", nullptr}};
constexpr Params<1> kHasIntentParams{"O:has_intent", {"name", nullptr}};

// A new OrdelEngine from a load result, or `type` raised with `prefix` and
// the error's text.
PyObject* engine_from_result(Result<Engine> loaded, PyObject* type, std::string_view prefix) {
  // A failed Result carries a PolicyError; its text form follows `prefix`, for example "Failed to
  // parse policy: " for from_source.
  if (!loaded) {
    return raise_policy_error(type, prefix, loaded.error());
  }
  // The engine is moved into one shared allocation. If new_engine_object fails, the exception is
  // already set and the temporary shared_ptr frees the engine on return.
  return new_engine_object(std::make_shared<const Engine>(std::move(*loaded)));
}

// ---- Methods ---------------------------------------------------------------------

PyObject* engine_from_file(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // Zero-initialised; match_args fills both slots with borrowed references that live as long as
    // the call's argument tuple and keyword dict.
    std::array<PyObject*, 1> argv{};
    if (!match_args(args, kwargs, kPathParams, argv)) {
      return nullptr;
    }
    // The view points into the argument's own str and stays valid while argv[0] lives, which
    // covers the whole Engine::from_file call.
    const std::optional<std::string_view> path = text_arg(argv[0], "path");
    if (!path) {
      return nullptr;
    }
    // Any load failure becomes ValueError with the kLoadFailed prefix; from_source uses
    // kParseFailed instead, so the message tells the two apart.
    return engine_from_result(Engine::from_file(*path), PyExc_ValueError, kLoadFailed);
  });
}

PyObject* engine_from_source(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> argv{};
    if (!match_args(args, kwargs, kSourceParams, argv)) {
      return nullptr;
    }
    const std::optional<std::string_view> source = text_arg(argv[0], "source");
    if (!source) {
      return nullptr;
    }
    return engine_from_result(Engine::from_source(*source), PyExc_ValueError, kParseFailed);
  });
}

// The hot path: positional arguments are taken straight from the tuple, the
// field texts are read in place (no references held: they are used only
// until the verification returns, under the interpreter lock), and the
// verdict is stored by value in the new object.
PyObject* engine_verify(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 2> argv{};
    if (!match_args(args, kwargs, kVerifyParams, argv)) {
      return nullptr;
    }
    FieldPairs fields(FieldPairs::Hold::kNone);
    const std::optional<std::string_view> intent = verify_request(argv[0], argv[1], fields);
    if (!intent) {
      return nullptr;
    }
    // A failed verification raises RuntimeError with the kVerifyFailed prefix; a successful one
    // becomes a new Verdict object.
    return verify_to_python(engine_ref(self), *intent, fields.pairs());
  });
}

PyObject* engine_intents(PyObject* self, PyObject*) {
  // METH_NOARGS passes null as the second argument, so it is ignored; the engine's intent names
  // come back as a new list of str.
  return guarded([&] { return to_python_list(engine_ref(self).intents()); });
}

PyObject* engine_intent_signature(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> argv{};
    if (!match_args(args, kwargs, kSignatureParams, argv)) {
      return nullptr;
    }
    const std::optional<std::string_view> name = text_arg(argv[0], "name");
    if (!name) {
      return nullptr;
    }
    // An unknown name is not an error: the caller gets None instead of an exception.
    std::optional<IntentSignature> signature = engine_ref(self).intent_signature(*name);
    if (!signature) {
      // Returns a new reference to None, as every method result must be a new reference.
      Py_RETURN_NONE;
    }
    return new_signature_object(std::move(*signature));
  });
}

PyObject* engine_has_intent(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::array<PyObject*, 1> argv{};
    if (!match_args(args, kwargs, kHasIntentParams, argv)) {
      return nullptr;
    }
    const std::optional<std::string_view> name = text_arg(argv[0], "name");
    if (!name) {
      return nullptr;
    }
    // Any nonzero value becomes True; PyBool_FromLong returns a new reference.
    return PyBool_FromLong(engine_ref(self).has_intent(*name));
  });
}

// These methods receive (self, args, kwargs). The METH_STATIC entries get a null self, which the
// loaders leave unused.
constexpr int kWithParams = METH_VARARGS | METH_KEYWORDS;

// The all-null entry ends the table; the host stops reading at the first entry with a null name.
PyMethodDef engine_methods[] = {
    {"from_file", as_method(engine_from_file), kWithParams | METH_STATIC, kFromFileDoc},
    {"from_source", as_method(engine_from_source), kWithParams | METH_STATIC, kFromSourceDoc},
    {"from_file_async", as_method(engine_from_file_async), kWithParams | METH_STATIC,
     kFromFileAsyncDoc},
    {"from_source_async", as_method(engine_from_source_async), kWithParams | METH_STATIC,
     kFromSourceAsyncDoc},
    {"verify", as_method(engine_verify), kWithParams, kVerifyDoc},
    {"verify_async", as_method(engine_verify_async), kWithParams, kEngineVerifyAsyncDoc},
    {"intents", as_method(engine_intents), METH_NOARGS, kIntentsDoc},
    {"intent_signature", as_method(engine_intent_signature), kWithParams, kIntentSignatureDoc},
    {"has_intent", as_method(engine_has_intent), kWithParams, kHasIntentDoc},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Slots -----------------------------------------------------------------------

void engine_dealloc(PyObject* self) {
  // Ends this object's share of the engine; the engine itself is destroyed only when the last
  // holder, including any operation still in flight, lets go.
  reinterpret_cast<EngineObject*>(self)->engine.~shared_ptr();
  // Read before the memory is freed, because the type reference is dropped last.
  PyTypeObject* type = Py_TYPE(self);
  // The free function is taken from the type's slot, as instances of a heap type must be freed
  // with the type's own allocator.
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  // Instances of a heap type hold a reference to their type, taken when PyType_GenericAlloc
  // created them; it is released only after the memory is gone.
  Py_DECREF(type);
}

PyObject* engine_repr(PyObject* self) {
  return guarded([&] {
    // An engine with three intents gives "OrdelEngine(intents=3)".
    std::string text = "OrdelEngine(intents=";
    text += std::to_string(engine_ref(self).intents().size());
    text += ')';
    return to_python(text);
  });
}

PyType_Slot engine_slots[] = {
    // The class docstring (no signature line).
    {Py_tp_doc, const_cast<char*>(kEngineDoc)},
    // Calling the class raises TypeError "No constructor defined"; engines
    // come from from_file and from_source.
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    // Drops this object's share of the engine.
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    // "OrdelEngine(intents={count})".
    {Py_tp_repr, reinterpret_cast<void*>(engine_repr)},
    // Loading (static), verification and introspection, in table order.
    {Py_tp_methods, engine_methods},
    {0, nullptr},
};

// basicsize covers the object header plus the shared_ptr, which is all the state an instance has.
PyType_Spec engine_spec = {
    .name = "ordel_py.OrdelEngine",
    .basicsize = sizeof(EngineObject),
    .itemsize = 0,
    // Not subclassable; class attributes cannot be set.
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = engine_slots,
};

}  // namespace

PyObject* create_engine_type() {
  // Creates a heap type from the spec; on failure it returns null with the exception set and
  // engine_type stays unset.
  PyObject* type = PyType_FromSpec(&engine_spec);
  if (type == nullptr) {
    return nullptr;
  }
  // Records the type in engine_type so new_engine_object can allocate instances of it.
  hold_type(engine_type, type);
  return type;
}

PyObject* new_engine_object(std::shared_ptr<const Engine> engine) {
  // PyType_GenericAlloc zero-fills the memory. If it fails, the `engine` parameter is released as
  // the function returns and the MemoryError is already set.
  PyObject* self = PyType_GenericAlloc(engine_type, 0);
  if (self == nullptr) {
    return nullptr;
  }
  // The member's bytes are raw memory, so the pointer is constructed in place, taking over the
  // caller's share.
  new (&reinterpret_cast<EngineObject*>(self)->engine)
      std::shared_ptr<const Engine>(std::move(engine));
  return self;
}

// The returned reference points into the object and stays valid only while `self` is alive.
const std::shared_ptr<const Engine>& engine_of(PyObject* self) noexcept {
  return reinterpret_cast<EngineObject*>(self)->engine;
}

PyObject* verify_to_python(const Engine& engine, std::string_view intent,
                           std::span<const FieldPair> fields) {
  // `fields` must still point at live text here; engine_verify calls this under the interpreter
  // lock with views that hold no references.
  Result<Verdict> verdict = engine.verify(intent, fields);
  if (!verdict) {
    return raise_policy_error(PyExc_RuntimeError, kVerifyFailed, verdict.error());
  }
  // The verdict is moved into the new object, so no copy of its strings is made.
  return new_verdict_object(std::move(*verdict));
}

// Installed as tp_new, so every attempt to call the class fails here before any memory is
// allocated.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

}  // namespace ordel::py
