// CompileResult and CheckResult: how each keeps what a compile or a check returned and shows it
// to Python. The work itself is the core's, which functions.cpp runs; nothing here compiles.
#include <type_traits>
#include <variant>

#include "core/display.h"
#include "core/resolver/lib.h"
#include "python/args.h"
#include "python/boundary.h"
#include "python/describe.h"
#include "python/errors.h"
#include "python/json_convert.h"
#include "python/quoted.h"
#include "python/result_type.h"
#include "python/results.h"

namespace tyx::py {
namespace {

using Json = nlohmann::json;

// The text before "--" is the signature line that CPython exposes as __text_signature__; the text
// after the blank line is the class docstring.
constexpr const char* kCompileResultDoc =
    "CompileResult(canonical)\n--\n\nThe result of [`compile`], [`compile_file`], or "
    "[`compile_virtual`].\n\nRetains the canonical `to_canonical_json()` value as its single "
    "backing store;\nevery typed getter and `to_dict()`/`to_json()` reads from it, so they can "
    "never\ndiverge. `__eq__` is wire equality; the object is intentionally unhashable.";

constexpr const char* kCheckResultDoc =
    "CheckResult(warnings)\n--\n\nThe result of [`check`], [`check_file`], or [`check_virtual`].";

// What a CompileResult holds, in one of two forms: the core's result as a compile function
// handed it over, or the canonical JSON value a result was made or unpickled from. Every getter
// reads it on each call; to_json(), to_dict(), pickling and == read the canonical value, built
// from a core result each time one of them asks. The documented "single backing store" is this
// state, whichever form it takes.
struct CompileState {
    // A result handed over by a compile function holds CoreCompileResult; one made through
    // __new__, unpickling included, holds OwnedJson. core_result_of tells the two apart, and every
    // reader below branches on it.
    std::variant<CoreCompileResult, OwnedJson> value;
};
// A state only ever moves into its instance, and that move cannot throw: a variant whose
// alternative throws while it is made is where g++ 12's library frees memory twice.
static_assert(std::is_nothrow_move_constructible_v<CompileState>);

// Gives a reference into the instance's own storage, so it stays valid as long as `self` lives.
const CompileState& compile_state_of(PyObject* self) {
    return state_of<CompileState>(self);
}

// Null when the state holds the JSON form. Callers take the core branch first and fall back to
// canonical_of.
const CoreCompileResult* core_result_of(const CompileState& state) {
    return std::get_if<CoreCompileResult>(&state.value);
}

// The value of a state that holds no core result.
const Json& canonical_of(const CompileState& state) {
    // Only call this after core_result_of returned null; otherwise std::get throws
    // bad_variant_access.
    return *std::get<OwnedJson>(state.value);
}

// Calls `read` with the canonical JSON value of the state.
template <class Read>
decltype(auto) with_canonical(const CompileState& state, Read&& read) {
    // The canonical value made from a core result is a temporary that dies at the end of this
    // statement. `read` must therefore return something that does not point into it, such as a new
    // Python object, a bool or a string.
    if (const CoreCompileResult* result = core_result_of(state)) {
        return read(*CoreCompileResult::to_canonical_json(*result));
    }
    // Both branches must return the same type, because decltype(auto) deduces one return type from
    // both.
    return read(canonical_of(state));
}

// Both sides are compared by canonical value, whatever form each holds. So a core-backed result
// equals its pickled and restored copy, which holds JSON. Each core-backed side builds its
// canonical value once per comparison.
bool compile_states_equal(const CompileState& a, const CompileState& b) {
    return with_canonical(a, [&](const Json& left) {
        return with_canonical(b, [&](const Json& right) { return json_equal(left, right); });
    });
}

// A missing member or one that is not a string gives an empty string, so a malformed state still
// reads.
std::string text_member(const Json& canonical, std::string_view key) {
    const Json* member = json_member(canonical, key);
    return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

// For a core result, a string body means "markdown" and anything else means "messages". For JSON,
// the "kind" member is returned as stored; CompileResult({}) gives "".
std::string kind_of(const CompileState& state) {
    if (const CoreCompileResult* result = core_result_of(state)) {
        return std::holds_alternative<std::string>(result->body) ? "markdown" : "messages";
    }
    return text_member(canonical_of(state), "kind");
}

// The output text, or nullptr when there is none.
const std::string* output_of(const CompileState& state) {
    // The pointer goes into the state, either the core body or the JSON member, so it is valid as
    // long as the instance is.
    if (const CoreCompileResult* result = core_result_of(state)) {
        return std::get_if<std::string>(&result->body);
    }
    const Json* output = json_member(canonical_of(state), "output");
    return output != nullptr && output->is_string() ? &output->get_ref<const std::string&>()
                                                    : nullptr;
}

// The warnings as the canonical value shows them, made safe for display.
std::vector<std::string> warnings_of(const CompileState& state) {
    // The core's raw warnings are escaped here. The JSON form is returned as stored, so both forms
    // yield the same display text.
    if (const CoreCompileResult* result = core_result_of(state)) {
        std::vector<std::string> warnings;
        warnings.reserve(result->warnings.size());
        for (const std::string& warning : result->warnings)
            warnings.push_back(escape_for_display(std::string_view(warning)));
        return warnings;
    }
    return read_string_list_field(canonical_of(state), "warnings");
}

std::vector<std::string> dependencies_of(const CompileState& state) {
    // Returns a copy in both branches.
    if (const CoreCompileResult* result = core_result_of(state)) return result->dependencies;
    return read_string_list_field(canonical_of(state), "dependencies");
}

// The single required parameter `canonical` may be passed by position or keyword. Only conversion
// to JSON is checked. A dict with missing members still builds, and the getters fall back to their
// empty answers.
PyObject* compile_result_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr const char* kParameters[] = {"canonical"};
    static constexpr Signature kSignature = {"CompileResult.__new__()", kParameters, 1};
    BoundArguments bound;
    if (!bind_tuple_and_dict(kSignature, args, kwargs, bound)) return nullptr;
    JsonFromPython converted = python_to_json(bound[0]);
    if (converted.failure) {
        // A conversion failure becomes TyxError "tyx::invalid_options" with this prefix, unless
        // the reading was stopped by Python control flow, which stays raised.
        return raise_read_failure("invalid CompileResult state: ", *converted.failure);
    }
    // in_place_type builds the OwnedJson alternative directly from the converted value. The move
    // into the instance cannot throw, as the static_assert above requires.
    return allocate_instance(type, CompileState{decltype(CompileState::value)(
                                       std::in_place_type<OwnedJson>, std::move(converted.value))});
}

PyObject* compile_result_repr(PyObject* self) {
    const CompileState& state = compile_state_of(self);
    std::string out;
    // Any kind other than "messages", including the "" of an empty state, takes the markdown
    // branch. So repr(CompileResult({})) starts "CompileResult(kind='markdown', output=''".
    if (kind_of(state) == "messages") {
        size_t count = 0;
        if (const CoreCompileResult* result = core_result_of(state)) {
            // Kind "messages" from a core result means the body holds no string, so it is read as
            // the message vector.
            count = std::get<std::vector<Message>>(result->body).size();
        } else {
            const Json* messages = json_member(canonical_of(state), "messages");
            count = messages != nullptr && messages->is_array() ? messages->size() : 0;
        }
        // Only the count is shown, not the messages: three messages give "messages=<3 item(s)>".
        out = "CompileResult(kind='messages', messages=<" + std::to_string(count) + " item(s)>";
    } else {
        out = "CompileResult(kind='markdown', output=";
        const std::string* output = output_of(state);
        append_quoted(output != nullptr ? *output : std::string(), out);
    }
    out += ", warnings=";
    append_quoted_list(warnings_of(state), out);
    out += ", dependencies=";
    append_quoted_list(dependencies_of(state), out);
    // Any "sourceMap" member counts, a JSON null included.
    const CoreCompileResult* result = core_result_of(state);
    // A core result counts only a generated map. A JSON state counts any "sourceMap" member, even
    // one whose value is null.
    if (result != nullptr ? result->source_map.has_value()
                          : json_member(canonical_of(state), "sourceMap") != nullptr) {
        out += ", source_map=<present>";
    }
    out += ')';
    return text_to_python(out);
}

PyObject* compile_result_kind(PyObject* self, void*) {
    return text_to_python(kind_of(compile_state_of(self)));
}

PyObject* compile_result_output(PyObject* self, void*) {
    const std::string* output = output_of(compile_state_of(self));
    // None for a messages result, or for a JSON state whose "output" is absent or not a string.
    if (output == nullptr) return Py_NewRef(Py_None);
    return text_to_python(*output);
}

PyObject* compile_result_messages(PyObject* self, void*) {
    const CompileState& state = compile_state_of(self);
    if (const CoreCompileResult* result = core_result_of(state)) {
        const auto* messages = std::get_if<std::vector<Message>>(&result->body);
        if (messages == nullptr) return Py_NewRef(Py_None);
        // PyList_SetItem steals each message's reference. If building a message fails, PyRef drops
        // the partly filled list, and CPython's list deallocation skips the still-null slots.
        PyRef list(PyList_New(static_cast<Py_ssize_t>(messages->size())));
        if (!list) return nullptr;
        Py_ssize_t index = 0;
        for (const Message& element : *messages) {
            PyObject* message = new_message_object(element.role, element.content);
            if (message == nullptr) return nullptr;
            PyList_SetItem(list.get(), index++, message);
        }
        return list.release();
    }
    // Messages from the JSON form take a missing or non-string role or content as an empty string,
    // through text_member.
    const Json* messages = json_member(canonical_of(state), "messages");
    if (messages == nullptr || !messages->is_array()) return Py_NewRef(Py_None);
    PyRef list(PyList_New(static_cast<Py_ssize_t>(messages->size())));
    if (!list) return nullptr;
    Py_ssize_t index = 0;
    for (const Json& element : *messages) {
        PyObject* message =
            new_message_object(text_member(element, "role"), text_member(element, "content"));
        if (message == nullptr) return nullptr;
        PyList_SetItem(list.get(), index++, message);
    }
    return list.release();
}

PyObject* compile_result_warnings(PyObject* self, void*) {
    return string_list_to_python(warnings_of(compile_state_of(self)));
}

PyObject* compile_result_dependencies(PyObject* self, void*) {
    const CompileState& state = compile_state_of(self);
    // The core branch converts the vector in place, avoiding the copy that dependencies_of
    // returns.
    if (const CoreCompileResult* result = core_result_of(state)) {
        return string_list_to_python(result->dependencies);
    }
    return string_list_to_python(dependencies_of(state));
}

PyObject* compile_result_source_map(PyObject* self, void*) {
    const CompileState& state = compile_state_of(self);
    if (const CoreCompileResult* result = core_result_of(state)) {
        if (!result->source_map) return Py_NewRef(Py_None);
        // The source map's JSON is rebuilt from the core value on every access, so each read gives
        // a new dict.
        return canonical_to_python(*CoreCompileResult::source_map_json(*result->source_map));
    }
    const Json* map = json_member(canonical_of(state), "sourceMap");
    // Only an absent member gives None here; a member present as null goes through
    // canonical_to_python like any other value.
    if (map == nullptr) return Py_NewRef(Py_None);
    return canonical_to_python(*map);
}

// Unlike to_json, the dict always carries "sourceMap", filled with null when the canonical value
// lacks it.
PyObject* compile_result_to_dict(PyObject* self, PyObject*) {
    return with_canonical(compile_state_of(self), [](const Json& canonical) {
        return canonical_object_to_python_with_null(canonical, "sourceMap");
    });
}

PyObject* compile_result_to_json(PyObject* self, PyObject*) {
    // compact_json_text serves directly as the reader: it makes the str while the canonical value
    // is still alive.
    return with_canonical(compile_state_of(self), compact_json_text);
}

PyObject* compile_result_reduce(PyObject* self, PyObject*) {
    // Unpickling calls CompileResult(canonical), so the restored instance holds the JSON form and
    // still compares equal through compile_states_equal.
    PyRef canonical(with_canonical(compile_state_of(self), canonical_to_python));
    if (!canonical) return nullptr;
    return reduce_value(self, PyTuple_Pack(1, canonical.get()));
}

// Each entry goes through Boundary, so a C++ exception raised while reading or converting becomes
// a Python exception rather than unwinding into the interpreter.
PyMethodDef kCompileResultMethods[] = {
    {"to_dict", &Boundary<compile_result_to_dict>::call, METH_NOARGS,
     "to_dict($self)\n--\n\nReturn the canonical discriminated-union `dict` (the inactive "
     "payload key is\nabsent), with `\"sourceMap\"` always present as `None` when no map was "
     "generated.\n\n## `to_dict()` vs `to_json()` asymmetry\n\n`to_dict()` always includes the "
     "`\"sourceMap\"` key, using Python `None` when no\nsource map was requested. This is the "
     "Python-idiomatic style (attribute always\nexists; check `result.source_map is None` rather "
     "than `\"sourceMap\" in d`).\n\n`to_json()` omits the key when no map was generated — this "
     "is the canonical\nwire format shared with the Node.js and WASM bindings. If you need "
     "byte-level\nparity with those surfaces, use `to_json()` (or `json.loads(r.to_json())`),\nnot "
     "`to_dict()`."},
    {"to_json", &Boundary<compile_result_to_json>::call, METH_NOARGS,
     "to_json($self)\n--\n\nReturn the canonical result as a JSON string.\n\nThe `\"sourceMap\"` "
     "key is **omitted** when no map was generated — this is the\nwire format shared with the "
     "Node.js and WASM bindings. See `to_dict()` for\nthe always-present Python-idiomatic "
     "variant."},
    // The documented text's `value` is the state: pickling reduces to its canonical value.
    {"__reduce__", &Boundary<compile_result_reduce>::call, METH_NOARGS,
     "__reduce__($self)\n--\n\nReconstruct on unpickle via `CompileResult(canonical_dict)`.\n\n"
     "Uses the raw backing `value` (not `to_dict()`), so the null-sourceMap\ninjection from "
     "`to_dict()` is NOT included. This preserves round-trip\nequality: original.value == "
     "restored.value."},
    {nullptr, nullptr, 0, nullptr},
};

// Every getter has a null setter, so each attribute is read-only; each reads the state anew on
// access.
PyGetSetDef kCompileResultGetters[] = {
    {"kind", &Boundary<compile_result_kind>::call, nullptr,
     "`\"markdown\"` or `\"messages\"` — the intrinsic output shape of the template.", nullptr},
    {"output", &Boundary<compile_result_output>::call, nullptr,
     "The rendered Markdown string, or `None` when the result is `messages`.", nullptr},
    {"messages", &Boundary<compile_result_messages>::call, nullptr,
     "The structured messages, or `None` when the result is `markdown`.", nullptr},
    {"warnings", &Boundary<compile_result_warnings>::call, nullptr,
     "Warnings emitted during compilation (never printed to stderr).", nullptr},
    {"dependencies", &Boundary<compile_result_dependencies>::call, nullptr,
     "Imported module keys in depth-first resolution order (entry excluded).", nullptr},
    {"source_map", &Boundary<compile_result_source_map>::call, nullptr,
     "The Source Map v3 document as a plain `dict`, or `None` when not generated.\n\nPresent "
     "only when `source_map=True` was passed to the compile function AND the\nresult is "
     "Markdown (messages-mode degrades to `None` per AC-FUNC-07).\nThe wire key in `to_dict()` / "
     "`to_json()` is `\"sourceMap\"` (camelCase).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassDefinition& compile_result_definition() {
    // A function-local static, so the definition is built once, on first use, from the state type,
    // its equality, __new__ and __repr__.
    static const ClassDefinition definition =
        define_class<CompileState, compile_states_equal, compile_result_new, compile_result_repr>(
            "vorpel.CompileResult", kCompileResultDoc, kCompileResultMethods,
            kCompileResultGetters);
    return definition;
}

// Unlike CompileState, it keeps the warnings as given and builds its JSON only when asked.
struct CheckState {
    std::vector<std::string> warnings;
};

bool check_states_equal(const CheckState& a, const CheckState& b) {
    // Order and duplicates both count: ["a", "b"] and ["b", "a"] are unequal.
    return a.warnings == b.warnings;
}

// The check result JSON: {"warnings": [...]}.
OwnedJson check_wire(const CheckState& state) {
    // A new object on each call, {"warnings": [...]}, with the warnings in stored order.
    OwnedJson wire(Json::object());
    set_text_array(*wire, "warnings", state.warnings);
    return wire;
}

// A sequence of str in iteration order; a str itself is refused although it is a sequence.
bool extract_warnings(PyObject* value, std::vector<std::string>& out) {
    constexpr const char* kParameter = "warnings";
    // A str is itself a sequence of str. Accepting it would turn "ab" into ["a", "b"], so it is
    // refused first.
    if (PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        add_parameter_note(kParameter);
        return false;
    }
    // None reaches this branch and is reported as 'NoneType'.
    if (!PySequence_Check(value)) {
        // Named by its type even for None, unlike the plain extractions.
        std::string message =
            "'" + type_qualname(value) + "' object is not an instance of 'Sequence'";
        PyErr_SetString(PyExc_TypeError, message.c_str());
        add_parameter_note(kParameter);
        return false;
    }
    // Reserves space from the length hint; a failure there leaves its exception set.
    if (!reserve_for_length_hint(value, out)) return false;
    PyRef iterator(PyObject_GetIter(value));
    if (!iterator) {
        add_parameter_note(kParameter);
        return false;
    }
    // PyIter_Next returns null both when the iterator is exhausted and on error. The
    // PyErr_Occurred check after the loop tells the two apart.
    while (PyRef item{PyIter_Next(iterator.get())}) {
        std::string text;
        // extract_text has already added the note naming "warnings", so no second note is added.
        if (!extract_text(item.get(), kParameter, text)) return false;
        out.push_back(std::move(text));
    }
    if (PyErr_Occurred()) {
        add_parameter_note(kParameter);
        return false;
    }
    return true;
}

PyObject* check_result_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr const char* kParameters[] = {"warnings"};
    static constexpr Signature kSignature = {"CheckResult.__new__()", kParameters, 1};
    BoundArguments bound;
    if (!bind_tuple_and_dict(kSignature, args, kwargs, bound)) return nullptr;
    CheckState state;
    // The warnings are validated and copied before the instance exists, so a bad argument
    // allocates nothing.
    if (!extract_warnings(bound[0], state.warnings)) return nullptr;
    return allocate_instance(type, std::move(state));
}

PyObject* check_result_repr(PyObject* self) {
    std::string out = "CheckResult(warnings=";
    // The stored warnings are quoted as they are, with no escaping on this path.
    append_quoted_list(state_of<CheckState>(self).warnings, out);
    out += ')';
    return text_to_python(out);
}

PyObject* check_result_warnings(PyObject* self, void*) {
    return string_list_to_python(state_of<CheckState>(self).warnings);
}

PyObject* check_result_to_dict(PyObject* self, PyObject*) {
    return canonical_to_python(*check_wire(state_of<CheckState>(self)));
}

PyObject* check_result_to_json(PyObject* self, PyObject*) {
    return compact_json_text(*check_wire(state_of<CheckState>(self)));
}

PyObject* check_result_reduce(PyObject* self, PyObject*) {
    // Pickling passes the warnings as a list, which unpickling gives back to CheckResult.__new__
    // as its one argument.
    PyRef warnings(string_list_to_python(state_of<CheckState>(self).warnings));
    if (!warnings) return nullptr;
    return reduce_value(self, PyTuple_Pack(1, warnings.get()));
}

PyMethodDef kCheckResultMethods[] = {
    {"to_dict", &Boundary<check_result_to_dict>::call, METH_NOARGS,
     "to_dict($self)\n--\n\nReturn the result as a plain `dict` (`{ \"warnings\": [...] }`)."},
    {"to_json", &Boundary<check_result_to_json>::call, METH_NOARGS,
     "to_json($self)\n--\n\nReturn the result as a canonical JSON string."},
    {"__reduce__", &Boundary<check_result_reduce>::call, METH_NOARGS,
     "__reduce__($self)\n--\n\nReconstruct on unpickle via `CheckResult(warnings)`."},
    {nullptr, nullptr, 0, nullptr},
};

// The single getter has no docstring of its own.
PyGetSetDef kCheckResultGetters[] = {
    {"warnings", &Boundary<check_result_warnings>::call, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassDefinition& check_result_definition() {
    static const ClassDefinition definition =
        define_class<CheckState, check_states_equal, check_result_new, check_result_repr>(
            "vorpel.CheckResult", kCheckResultDoc, kCheckResultMethods, kCheckResultGetters);
    return definition;
}

}  // namespace

// Each call goes through class_object with the definition function as its template argument, so
// both calls here resolve to the one type built from that definition.
PyTypeObject* compile_result_type() {
    return class_object<compile_result_definition>();
}
PyTypeObject* check_result_type() {
    return class_object<check_result_definition>();
}

// The core result is moved into the instance as is; its canonical JSON is built only when
// equality, to_dict, to_json or pickling ask for it.
PyObject* new_compile_result_object(CoreCompileResult result) {
    return allocate_instance(compile_result_type(),
                             CompileState{decltype(CompileState::value)(
                                 std::in_place_type<CoreCompileResult>, std::move(result))});
}

PyObject* new_check_result_object(std::vector<std::string> warnings) {
    // The warnings are stored as given, in order, and shown by the getter and repr without change.
    return allocate_instance(check_result_type(), CheckState{std::move(warnings)});
}

}  // namespace tyx::py
