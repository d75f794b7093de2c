#include "python/functions.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/evaluator.h"
#include "core/frontmatter/frontmatter.h"
#include "core/keyed_tables.h"
#include "core/lexer.h"
#include "core/lint/diagnostic.h"
#include "core/lint/lint_entry.h"
#include "core/parser.h"
#include "core/resolver/frontmatter_imports.h"
#include "core/resolver/lib.h"
#include "core/resolver/loaders.h"
#include "core/resolver/resolver.h"
#include "python/args.h"
#include "python/boundary.h"
#include "python/errors.h"
#include "python/function_docs.h"
#include "python/json_convert.h"
#include "python/pyref.h"
#include "python/recursion_checks.h"
#include "python/results.h"

namespace tyx::py {
namespace {

// Runs `work` with the interpreter lock released, where the stack holds all it may need. The
// lock is taken again in this frame, after the work and never while an exception unwinds: an
// interpreter that is finalizing ends a daemon thread there by unwinding its stack, and that
// unwind passes through the frames above this one (see Boundary), which leave their references
// (see let_go). So the lock is not retaken by a guard's destructor, tidy as that would look: the
// unwind would start inside the destructor, which is noexcept, and end the process
// (tests/python/test_interpreter_exit.py catches it).
template <class Work>
auto without_lock(Work&& work) {
    PyThreadState* thread = PyEval_SaveThread();
    auto outcome = run_with_sufficient_stack(work);
    PyEval_RestoreThread(thread);
    return std::move(outcome).take();
}

template <class Payload>
CoreOutcome<Payload> outcome_of(Result<Payload>&& result) {
    if (!result.ok()) {
        return CoreOutcome<Payload>(std::in_place_index<1>, std::move(result).take_error());
    }
    return CoreOutcome<Payload>(std::in_place_index<0>, std::move(result).value());
}

// Core work that fails only with a CompileError: an exception that escapes it is a broken
// invariant and goes on to the module boundary.
template <class Payload, class Work>
CoreOutcome<Payload> run_without_lock(Work&& work) {
    return without_lock([&] { return outcome_of<Payload>(work()); });
}

// The same for the functions that report any other unexpected failure as "tyx::internal".
template <class Payload, class Work>
CoreOutcome<Payload> run_guarded_without_lock(Work&& work) {
    return without_lock([&] {
        try {
            return outcome_of<Payload>(work());
        } catch (const std::bad_alloc&) {
            // Running out of memory breaks no invariant: it reaches the caller as MemoryError.
            throw;
        } catch (...) {
            return CoreOutcome<Payload>(std::in_place_index<2>, InternalFailure{});
        }
    });
}

// Where an exception other than a CompileError that escapes the core's work goes: on to the
// module boundary as a broken invariant, or back to the caller as "tyx::internal".
enum class Unexpected : bool { GoesOn, IsInternal };

template <class Payload, Unexpected unexpected, class Work>
CoreOutcome<Payload> run_core_without_lock(Work&& work) {
    if constexpr (unexpected == Unexpected::IsInternal) {
        return run_guarded_without_lock<Payload>(std::forward<Work>(work));
    } else {
        return run_without_lock<Payload>(std::forward<Work>(work));
    }
}

// The result keeps the compilation's parts as they are; its canonical JSON is built only when
// asked for.
Result<CoreCompileResult> compile_result(CompileOutput output, std::vector<std::string> warnings,
                                         std::vector<std::string> dependencies) {
    return CoreCompileResult::from_output(std::move(output), std::move(warnings),
                                          std::move(dependencies));
}

PyObject* compile_result_from(CoreOutcome<CoreCompileResult> outcome) {
    std::optional<CoreCompileResult> result = convert_outcome(std::move(outcome));
    if (!result) return nullptr;
    return new_compile_result_object(std::move(*result));
}

PyObject* check_result_from(CoreOutcome<std::vector<std::string>> outcome) {
    std::optional<std::vector<std::string>> warnings = convert_outcome(std::move(outcome));
    if (!warnings) return nullptr;
    return new_check_result_object(std::move(*warnings));
}

PyObject* lint_result_from(CoreOutcome<LintResult> outcome,
                           const std::optional<std::string>& warning) {
    std::optional<LintResult> result = convert_outcome(std::move(outcome));
    if (!result) return nullptr;
    return new_lint_result_object(*result, warning);
}

// The nine template functions share one order of parameters: the template input's, then vars,
// then the input's own options, then the action's. Each reader below takes one kind of input
// with what belongs to it, and does the core's work of each action on it without the lock.

// A template given as text, whose imports resolve against base_path or, without one, the
// working directory.
class SourceInput {
  public:
    static constexpr Parameter kParameters[] = {{"source", Accepts::Text}};
    static constexpr Parameter kOptions[] = {{"base_path", Accepts::OptionalPath}};

    // `options` is the index of the first of kOptions.
    bool read(const CallArguments& arguments, size_t options) {
        source_ = arguments.text(0);
        base_path_ = &arguments.optional_path(options);
        return check_source_size(source_.size()) && reject_empty_base_path(*base_path_);
    }

    Result<CoreCompileResult> compile(const VarsMap& vars, const CompileOptions& options) && {
        TYX_ASSIGN_OR_RETURN(BaseDirectory base_dir, resolve_base_dir(*base_path_));
        Resolver resolver;
        std::vector<std::string> warnings;
        TYX_ASSIGN_OR_RETURN(CompileOutput output, compile_source_text(resolver, source_, base_dir,
                                                                       &vars, options, warnings));
        return compile_result(std::move(output), std::move(warnings), resolver.dependencies());
    }

    Result<std::vector<std::string>> check(const VarsMap& vars) && {
        TYX_ASSIGN_OR_RETURN(BaseDirectory base_dir, resolve_base_dir(*base_path_));
        Resolver resolver;
        std::vector<std::string> warnings;
        TYX_TRY(compile_root_source(resolver, source_, base_dir, &vars, warnings));
        return warnings;
    }

    Result<LintResult> lint(const VarsMap& vars, const RuleSeverityMap& rules) && {
        TYX_ASSIGN_OR_RETURN(BaseDirectory base_dir, resolve_base_dir(*base_path_));
        return lint_source_text(source_, base_dir, &vars, rules);
    }

  private:
    // Views into the call's arguments, which outlive the work.
    std::string_view source_;
    const std::optional<std::string>* base_path_ = nullptr;
};

// A template file, named by a str or path-like object; its imports resolve against its own
// directory.
class FileInput {
  public:
    static constexpr Parameter kParameters[] = {{"path", Accepts::Path}};
    static constexpr std::array<Parameter, 0> kOptions = {};

    bool read(const CallArguments& arguments, size_t) {
        path_bytes_ = &arguments.path(0);
        return true;
    }

    Result<CoreCompileResult> compile(const VarsMap& vars, const CompileOptions& options) && {
        TYX_ASSIGN_OR_RETURN(std::string path, path_to_utf8_string(*path_bytes_));
        Resolver resolver;
        TYX_ASSIGN_OR_RETURN(std::string key, resolver.loader().resolve(path));
        std::vector<std::string> warnings;
        TYX_ASSIGN_OR_RETURN(CompileOutput output,
                             compile_entry_key(resolver, key, &vars, options, warnings));
        // The entry never lists itself: its key is the canonical path its imports would name.
        return compile_result(std::move(output), std::move(warnings), resolver.dependencies(key));
    }

    Result<std::vector<std::string>> check(const VarsMap& vars) && {
        TYX_ASSIGN_OR_RETURN(std::string path, path_to_utf8_string(*path_bytes_));
        Resolver resolver;
        std::vector<std::string> warnings;
        TYX_TRY(compile_entry_path(resolver, path, &vars, warnings));
        return warnings;
    }

    Result<LintResult> lint(const VarsMap& vars, const RuleSeverityMap& rules) && {
        TYX_ASSIGN_OR_RETURN(std::string path, path_to_utf8_string(*path_bytes_));
        return lint_entry_path(path, &vars, rules);
    }

  private:
    // The path in the file-system encoding, as the call's arguments hold it.
    const std::string* path_bytes_ = nullptr;
};

// Templates given as a map of module key to text, and the key of the one to start from.
class ModulesInput {
  public:
    static constexpr Parameter kParameters[] = {{"modules", Accepts::Object},
                                                {"entry", Accepts::Text}};
    static constexpr std::array<Parameter, 0> kOptions = {};

    bool read(const CallArguments& arguments, size_t) {
        entry_ = arguments.text(1);
        return parse_modules_option(arguments.object(0), modules_);
    }

    Result<CoreCompileResult> compile(const VarsMap& vars, const CompileOptions& options) && {
        Resolver resolver = new_virtual_resolver(std::move(modules_));
        std::vector<std::string> warnings;
        TYX_ASSIGN_OR_RETURN(CompileOutput output,
                             compile_entry_key(resolver, entry_, &vars, options, warnings));
        return compile_result(std::move(output), std::move(warnings),
                              resolver.dependencies(entry_));
    }

    Result<std::vector<std::string>> check(const VarsMap& vars) && {
        Resolver resolver = new_virtual_resolver(std::move(modules_));
        std::vector<std::string> warnings;
        TYX_TRY(compile_entry_key_without_map(resolver, entry_, &vars, warnings));
        return warnings;
    }

    Result<LintResult> lint(const VarsMap& vars, const RuleSeverityMap& rules) && {
        return lint_entry_key(std::move(modules_), entry_, &vars, rules);
    }

  private:
    ModuleMap modules_;
    std::string_view entry_;
};

constexpr Parameter kVarsOption[] = {{"vars", Accepts::Object}};
constexpr Parameter kCompileSwitches[] = {{"source_map", Accepts::Bool},
                                          {"sources_content", Accepts::Bool}};
// check() takes the two switches only to refuse them, so None stands for absent there.
constexpr Parameter kRefusedSwitches[] = {{"source_map", Accepts::OptionalBool},
                                          {"sources_content", Accepts::OptionalBool}};
constexpr Parameter kLintOptions[] = {{"rules", Accepts::Object}};
constexpr std::array<Parameter, 0> kNoOptions = {};

// The lists one after another, in one array that lives as long as the program.
template <const auto&... Lists>
constexpr auto join_parameters() {
    std::array<Parameter, (std::size(Lists) + ...)> joined{};
    auto end = joined.begin();
    ((end = std::copy(std::begin(Lists), std::end(Lists), end)), ...);
    return joined;
}
template <const auto&... Lists>
inline constexpr auto kJoinedParameters = join_parameters<Lists...>();

// The parameters of the template function `name` that reads `Input` and takes
// `kActionOptions` for its action.
template <class Input, const auto& kActionOptions>
constexpr FunctionParameters template_parameters(const char* name) {
    return {name, Input::kParameters,
            kJoinedParameters<kVarsOption, Input::kOptions, kActionOptions>};
}

// One call of a template function, read under the lock.
template <class Input>
struct TemplateCall {
    static constexpr size_t kVars = std::size(Input::kParameters);
    static constexpr size_t kInputOptions = kVars + std::size(kVarsOption);
    // The index of the action's first option.
    static constexpr size_t kActionOptions = kInputOptions + std::size(Input::kOptions);

    // Binds the call to `parameters` and reads the input; false with the error raised.
    bool read_input(const FunctionParameters& parameters, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
        return bind_call_arguments(parameters, args, nargs, kwnames, arguments) &&
               input.read(arguments, kInputOptions);
    }
    bool read_vars() { return parse_vars_option(arguments.object(kVars), vars); }

    CallArguments arguments;
    Input input;
    PythonSnapshot vars;
};

template <class Input, Unexpected unexpected>
PyObject* run_compile(const char* name, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    using Call = TemplateCall<Input>;
    Call call;
    CompileOptions options;
    if (!call.read_input(template_parameters<Input, kCompileSwitches>(name), args, nargs,
                         kwnames) ||
        !call.read_vars() ||
        !check_source_map_options(call.arguments.flag(Call::kActionOptions),
                                  call.arguments.flag(Call::kActionOptions + 1), options)) {
        return nullptr;
    }
    return compile_result_from(
        run_core_without_lock<CoreCompileResult, unexpected>([&]() -> Result<CoreCompileResult> {
            TYX_ASSIGN_OR_RETURN(VarsMap vars, build_vars_map(std::move(call.vars)));
            return std::move(call.input).compile(vars, options);
        }));
}

// check() takes the compile switches only to refuse them (kRefusedSwitches); the other check
// functions do not take them.
template <class Input, const auto& kRefused = kNoOptions>
PyObject* run_check(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using Call = TemplateCall<Input>;
    Call call;
    if (!call.read_input(template_parameters<Input, kRefused>(name), args, nargs, kwnames)) {
        return nullptr;
    }
    // Even False is refused: a check builds no map, so any value would be silently ignored.
    for (size_t i = Call::kActionOptions; i < Call::kActionOptions + std::size(kRefused); ++i) {
        if (call.arguments.optional_flag(i)) {
            return raise_tyx_error(invalid_options_error(
                "source maps are not available for check(); use compile() instead"));
        }
    }
    if (!call.read_vars()) return nullptr;
    return check_result_from(
        run_without_lock<std::vector<std::string>>([&]() -> Result<std::vector<std::string>> {
            TYX_ASSIGN_OR_RETURN(VarsMap vars, build_vars_map(std::move(call.vars)));
            return std::move(call.input).check(vars);
        }));
}

template <class Input>
PyObject* run_lint(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using Call = TemplateCall<Input>;
    Call call;
    RuleSeverityMap rules;
    std::optional<std::string> warning;
    if (!call.read_input(template_parameters<Input, kLintOptions>(name), args, nargs, kwnames) ||
        !call.read_vars() ||
        !parse_rules_option(call.arguments.object(Call::kActionOptions), rules, warning)) {
        return nullptr;
    }
    return lint_result_from(run_guarded_without_lock<LintResult>([&]() -> Result<LintResult> {
                                TYX_ASSIGN_OR_RETURN(VarsMap vars,
                                                     build_vars_map(std::move(call.vars)));
                                return std::move(call.input).lint(vars, rules);
                            }),
                            warning);
}

PyObject* compile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_compile<SourceInput, Unexpected::IsInternal>("compile()", args, nargs, kwnames);
}
PyObject* compile_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_compile<FileInput, Unexpected::GoesOn>("compile_file()", args, nargs, kwnames);
}
PyObject* compile_virtual(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_compile<ModulesInput, Unexpected::GoesOn>("compile_virtual()", args, nargs, kwnames);
}

PyObject* check(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_check<SourceInput, kRefusedSwitches>("check()", args, nargs, kwnames);
}
PyObject* check_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_check<FileInput>("check_file()", args, nargs, kwnames);
}
PyObject* check_virtual(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_check<ModulesInput>("check_virtual()", args, nargs, kwnames);
}

PyObject* lint(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_lint<SourceInput>("lint()", args, nargs, kwnames);
}
PyObject* lint_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_lint<FileInput>("lint_file()", args, nargs, kwnames);
}
PyObject* lint_virtual(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_lint<ModulesInput>("lint_virtual()", args, nargs, kwnames);
}

// Paths in the order of their first occurrence, each once.
class OrderedPaths {
  public:
    void add(std::string_view path) {
        if (seen_.emplace(path).second) paths_.emplace_back(path);
    }
    std::vector<std::string> take() && { return std::move(paths_); }

  private:
    std::vector<std::string> paths_;
    KeyedTextSet seen_;
};

// The import and re-export paths a template names, as written; resolves and reads nothing.
Result<std::vector<std::string>> scan_import_paths(std::string_view source) {
    TYX_ASSIGN_OR_RETURN(ParsedTemplate parsed, parse_source(SharedText::borrowed(source), ""));
    OrderedPaths paths;
    if (parsed.extends) paths.add(*parsed.extends);
    if (parsed.frontmatter) {
        Result<YamlValue> frontmatter = parse_frontmatter_yaml(*parsed.frontmatter);
        // Malformed YAML only hides the frontmatter's paths; a passed limit stops the scan.
        if (!frontmatter.ok()) {
            if (frontmatter.error().kind == ErrorKind::ResourceLimit) {
                return std::move(frontmatter).take_error();
            }
        } else if (frontmatter->is_mapping()) {
            if (const YamlValue* imports = frontmatter->as_mapping().find("imports")) {
                Result<std::vector<FrontmatterImport>> entries =
                    parse_frontmatter_imports(*imports);
                if (entries.ok()) {
                    for (const FrontmatterImport& entry : *entries)
                        paths.add(entry.path);
                } else if (entries.error().kind == ErrorKind::ResourceLimit) {
                    return std::move(entries).take_error();
                }
            }
        }
    }
    for (const Node& node : parsed.body) {
        if (const auto* import = node_if<Node::Import>(node)) {
            std::visit([&](const auto& kind) { paths.add(kind.path); }, import->kind.value);
        } else if (const auto* exported = node_if<Node::Export>(node)) {
            if (const auto* named = std::get_if<ExportKind::ReexportName>(&exported->kind.value)) {
                paths.add(named->path);
            } else if (const auto* all =
                           std::get_if<ExportKind::ReexportAll>(&exported->kind.value)) {
                paths.add(all->path);
            }
        }
    }
    return std::move(paths).take();
}

PyObject* scan_imports(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr FunctionParameters kParameters{
        .name = "scan_imports()", .positional = SourceInput::kParameters, .positional_only = 1};
    CallArguments arguments;
    if (!bind_call_arguments(kParameters, args, nargs, kwnames, arguments)) return nullptr;
    std::string_view source = arguments.text(0);
    if (!check_source_size(source.size())) return nullptr;
    Result<std::vector<std::string>> paths =
        without_lock([&] { return scan_import_paths(source); });
    if (!paths.ok()) return raise_tyx_error(convert_core_error(paths.error()));
    return string_list_to_python(*paths);
}

template <auto Function>
constexpr PyMethodDef method(const char* name, const char* doc) {
    return {name,
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Boundary<Function>::call)),
            kFunctionFlags, doc};
}

}  // namespace

PyMethodDef* module_function_definitions() {
    static PyMethodDef definitions[] = {
        method<compile>("compile", kCompileDoc),
        method<compile_file>("compile_file", kCompileFileDoc),
        method<compile_virtual>("compile_virtual", kCompileVirtualDoc),
        method<check>("check", kCheckDoc),
        method<check_file>("check_file", kCheckFileDoc),
        method<check_virtual>("check_virtual", kCheckVirtualDoc),
        method<scan_imports>("scan_imports", kScanImportsDoc),
        method<lint>("lint", kLintDoc),
        method<lint_file>("lint_file", kLintFileDoc),
        method<lint_virtual>("lint_virtual", kLintVirtualDoc),
        {nullptr, nullptr, 0, nullptr},
    };
    return definitions;
}

}  // namespace tyx::py
