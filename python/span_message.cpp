// Span and Message, two small immutable records: a source span, as errors and lint diagnostics
// carry it, and one chat message of a compile's result. What carries them is made elsewhere
// (errors.cpp, lint_results.cpp, compile_results.cpp).
#include "python/args.h"
#include "python/boundary.h"
#include "python/json_convert.h"
#include "python/quoted.h"
#include "python/result_type.h"
#include "python/results.h"

namespace tyx::py {
namespace {

using Json = nlohmann::json;

// The first line and the "--" line give Python the constructor's text signature for inspect; what
// follows the blank line is the docstring proper.
constexpr const char* kSpanDoc =
    "Span(offset, length, line=None, column=None)\n--\n\nA source span attached to an "
    "[`TyxError`].\n\n`offset`/`length` are byte offsets into the source; `line` is 1-indexed "
    "and\n`column` is the 1-indexed character (Unicode scalar) position, or `None` when\nthe core "
    "could not resolve them. All values are Python `int`s — no truncation.";

constexpr const char* kMessageDoc =
    "Message(role, content)\n--\n\nA single chat message produced by a `@message`-bearing "
    "template.";

// Always hands back a new reference: None gets its own through Py_NewRef, so callers own and drop
// either kind alike; nullptr only when making the int fails.
PyObject* optional_number(const std::optional<uint64_t>& number) {
    if (!number) return Py_NewRef(Py_None);
    return PyLong_FromUnsignedLongLong(*number);
}

// Writes a field in repr form: 7 gives "7", an absent value gives "None", matching what the
// getters return.
void append_optional_number(const std::optional<uint64_t>& number, std::string& out) {
    out += number ? std::to_string(*number) : "None";
}

// Line and column are always present in a span's own wire form, as null when absent.
OwnedJson span_wire(const SpanRecord& span) {
    // Both to_dict and to_json read this one object, so the two forms always carry the same four
    // keys.
    OwnedJson wire(Json::object());
    (*wire)["column"] = span.column ? Json(*span.column) : Json(nullptr);
    (*wire)["length"] = span.length;
    (*wire)["line"] = span.line ? Json(*span.line) : Json(nullptr);
    (*wire)["offset"] = span.offset;
    return wire;
}

// define_class takes equality as a plain function pointer of this shape, so SpanRecord's own
// operator== is wrapped here.
bool spans_equal(const SpanRecord& a, const SpanRecord& b) {
    return a == b;
}

PyObject* span_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr const char* kParameters[] = {"offset", "length", "line", "column"};
    static constexpr Signature kSignature = {"Span.__new__()", kParameters, 2};
    BoundArguments bound;
    if (!bind_tuple_and_dict(kSignature, args, kwargs, bound)) return nullptr;
    SpanRecord span;
    // The || chain stops at the first extractor that fails, so later fields are not read and
    // nullptr goes back with that failure.
    if (!extract_u64(bound[0], "offset", span.offset) ||
        !extract_u64(bound[1], "length", span.length) ||
        !extract_optional<extract_u64>(bound[2], "line", span.line) ||
        !extract_optional<extract_u64>(bound[3], "column", span.column)) {
        return nullptr;
    }
    // The state is moved only once allocation has succeeded; when it fails, the local span is
    // destroyed on return as usual.
    return allocate_instance(type, std::move(span));
}

// Builds, for example, Span(offset=3, length=5, line=1, column=4), or line=None, column=None when
// those were not resolved.
PyObject* span_repr(PyObject* self) {
    const SpanRecord& span = state_of<SpanRecord>(self);
    std::string out = "Span(offset=" + std::to_string(span.offset) +
                      ", length=" + std::to_string(span.length) + ", line=";
    append_optional_number(span.line, out);
    out += ", column=";
    append_optional_number(span.column, out);
    out += ')';
    return text_to_python(out);
}

// Each getter builds a fresh Python int from the stored value on every read; Python ints are
// unbounded, so a full 64-bit offset comes through whole.
PyObject* span_offset(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(state_of<SpanRecord>(self).offset);
}
PyObject* span_length(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(state_of<SpanRecord>(self).length);
}
PyObject* span_line(PyObject* self, void*) {
    return optional_number(state_of<SpanRecord>(self).line);
}
PyObject* span_column(PyObject* self, void*) {
    return optional_number(state_of<SpanRecord>(self).column);
}

// The OwnedJson from span_wire is a temporary that lives to the end of the full expression, so
// dereferencing it for the conversion is valid.
PyObject* span_to_dict(PyObject* self, PyObject*) {
    return canonical_to_python(*span_wire(state_of<SpanRecord>(self)));
}
PyObject* span_to_json(PyObject* self, PyObject*) {
    return compact_json_text(*span_wire(state_of<SpanRecord>(self)));
}
// Each field is owned by a PyRef, so the early return after a failed conversion drops those
// already made; PyTuple_Pack takes references of its own, and reduce_value steals the tuple,
// giving nullptr when packing failed.
PyObject* span_reduce(PyObject* self, PyObject*) {
    const SpanRecord& span = state_of<SpanRecord>(self);
    PyRef offset(PyLong_FromUnsignedLongLong(span.offset));
    PyRef length(PyLong_FromUnsignedLongLong(span.length));
    PyRef line(optional_number(span.line));
    PyRef column(optional_number(span.column));
    if (!offset || !length || !line || !column) return nullptr;
    return reduce_value(self,
                        PyTuple_Pack(4, offset.get(), length.get(), line.get(), column.get()));
}

// Every entry goes through Boundary<...>::call rather than the bare function; the all-null entry
// ends the table.
PyMethodDef kSpanMethods[] = {
    {"to_dict", &Boundary<span_to_dict>::call, METH_NOARGS,
     "to_dict($self)\n--\n\nReturn the span as a plain `dict` (`offset`, `length`, `line`, "
     "`column`)."},
    {"to_json", &Boundary<span_to_json>::call, METH_NOARGS,
     "to_json($self)\n--\n\nReturn the span as a canonical JSON string."},
    {"__reduce__", &Boundary<span_reduce>::call, METH_NOARGS,
     "__reduce__($self)\n--\n\nReconstruct on unpickle via `Span(offset, length, line, column)`."},
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given, so each attribute is read-only and assigning to it raises AttributeError,
// which keeps the state as tp_new set it.
PyGetSetDef kSpanGetters[] = {
    {"offset", &Boundary<span_offset>::call, nullptr, nullptr, nullptr},
    {"length", &Boundary<span_length>::call, nullptr, nullptr, nullptr},
    {"line", &Boundary<span_line>::call, nullptr, nullptr, nullptr},
    {"column", &Boundary<span_column>::call, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Built once, on the first call, as a function-local static; class_object receives this function
// as a template argument and keeps the resulting class for the whole process.
const ClassDefinition& span_definition() {
    static const ClassDefinition definition =
        define_class<SpanRecord, spans_equal, span_new, span_repr>("vorpel.Span", kSpanDoc,
                                                                   kSpanMethods, kSpanGetters);
    return definition;
}

// Holds only C++ strings and no Python objects, which is why the class needs no cycle collection.
struct MessageState {
    std::string role;
    std::string content;
};

bool messages_equal(const MessageState& a, const MessageState& b) {
    return a.role == b.role && a.content == b.content;
}

OwnedJson message_wire(const MessageState& message) {
    OwnedJson wire(Json::object());
    (*wire)["content"] = message.content;
    (*wire)["role"] = message.role;
    return wire;
}

// Both parameters are bound, then read with extract_text; the first failing step returns nullptr
// before anything is allocated.
PyObject* message_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr const char* kParameters[] = {"role", "content"};
    static constexpr Signature kSignature = {"Message.__new__()", kParameters, 2};
    BoundArguments bound;
    if (!bind_tuple_and_dict(kSignature, args, kwargs, bound)) return nullptr;
    MessageState message;
    if (!extract_text(bound[0], "role", message.role) ||
        !extract_text(bound[1], "content", message.content)) {
        return nullptr;
    }
    return allocate_instance(type, std::move(message));
}

// Unlike Span's numbers, both fields go through append_quoted, since they are free text.
PyObject* message_repr(PyObject* self) {
    const MessageState& message = state_of<MessageState>(self);
    std::string out = "Message(role=";
    append_quoted(message.role, out);
    out += ", content=";
    append_quoted(message.content, out);
    out += ')';
    return text_to_python(out);
}

PyObject* message_role(PyObject* self, void*) {
    return text_to_python(state_of<MessageState>(self).role);
}
PyObject* message_content(PyObject* self, void*) {
    return text_to_python(state_of<MessageState>(self).content);
}
PyObject* message_to_dict(PyObject* self, PyObject*) {
    return canonical_to_python(*message_wire(state_of<MessageState>(self)));
}
PyObject* message_to_json(PyObject* self, PyObject*) {
    return compact_json_text(*message_wire(state_of<MessageState>(self)));
}
// Mirrors span_reduce: unpickling calls Message(role, content) with the two strings rebuilt here.
PyObject* message_reduce(PyObject* self, PyObject*) {
    const MessageState& message = state_of<MessageState>(self);
    PyRef role(text_to_python(message.role));
    PyRef content(text_to_python(message.content));
    if (!role || !content) return nullptr;
    return reduce_value(self, PyTuple_Pack(2, role.get(), content.get()));
}

PyMethodDef kMessageMethods[] = {
    {"to_dict", &Boundary<message_to_dict>::call, METH_NOARGS,
     "to_dict($self)\n--\n\nReturn the message as a plain `dict` (`role`, `content`)."},
    {"to_json", &Boundary<message_to_json>::call, METH_NOARGS,
     "to_json($self)\n--\n\nReturn the message as a canonical JSON string."},
    {"__reduce__", &Boundary<message_reduce>::call, METH_NOARGS,
     "__reduce__($self)\n--\n\nReconstruct on unpickle via `Message(role, content)`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kMessageGetters[] = {
    {"role", &Boundary<message_role>::call, nullptr, nullptr, nullptr},
    {"content", &Boundary<message_content>::call, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassDefinition& message_definition() {
    static const ClassDefinition definition =
        define_class<MessageState, messages_equal, message_new, message_repr>(
            "vorpel.Message", kMessageDoc, kMessageMethods, kMessageGetters);
    return definition;
}

}  // namespace

// Gives the class object, creating it on the first call through its OnceCell; a failed creation
// gives nullptr with a Python exception set, and a later call tries again.
PyTypeObject* span_type() {
    return class_object<span_definition>();
}
PyTypeObject* message_type() {
    return class_object<message_definition>();
}

// Copies the span, since allocate_instance takes its state by rvalue; a null class from
// span_type() makes allocate_instance return nullptr with the creation error still set.
PyObject* new_span_object(const SpanRecord& span) {
    return allocate_instance(span_type(), SpanRecord(span));
}

// The strings are taken by value so a caller can move them in; they are moved again into the
// instance's state.
PyObject* new_message_object(std::string role, std::string content) {
    return allocate_instance(message_type(), MessageState{std::move(role), std::move(content)});
}

}  // namespace tyx::py
