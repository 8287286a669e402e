// Helpers shared by the execution-context elements: what their rows do with
// sub-structs handed on to sub-elements (checked before anything changes),
// rows of keys that another element declares, the step-container
// operations, properties and text forms.
#pragma once

#include "kelvo/element.h"

#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

namespace kelvo {

// Binds what the execution contexts with a cross reference, a log-file
// section, run information and a result use: get_time, KelvoNode,
// ParamChecker, RunInfo, Result, LogFile and XRef.
void bind_context_imports(nb::module_ &scope);

// True when `value` equals an item of `list`.
bool is_listed(nb::handle list, nb::handle value);

// `kind` when the element's `valid_section_tags` list it, else `otherwise`, a
// literal whose text is made once and kept by every element of that kind.
nb::object valid_kind(nb::handle element, nb::handle kind, const char *otherwise);

// The `file` of the element's cross reference `xref`.
nb::object xref_file(nb::handle element);

// Raises TypeMismatchError for `name` unless `value` is a mapping: a sub-struct
// is handed on as named values, which none or any other value cannot be.
void require_mapping(nb::handle value, const char *name);

// Raises TypeMismatchError for `name` unless `value` is text.
void require_text(nb::handle value, const char *name);

// `callable(**mapping)`.
nb::object call_named(nb::handle callable, nb::handle mapping);

// `target.set_args(**mapping)`; a null `mapping` gives no named values.
void hand_on(nb::handle target, nb::handle mapping);

// Checks, without changing `target`, that hand_on(target, mapping) succeeds:
// the mapping must be one, and the target's own setter must accept it (asked
// through the target's `check_args` when it has one, else tried on a copy of
// the target). Raises what the real call would raise.
void check_hand_on(nb::handle target, nb::handle mapping, const char *name);

// Stores a description in `extra`: the value, or "" for an empty or none one.
void store_description(nb::handle extra, nb::handle value);

// A read-only property: the entry `key` of the element's mapping `extra`; ""
// when that read fails in any way.
nb::object extra_entry_property(const char *key);

// The first item of `items` whose key equals `value` (plain equality), else none.
nb::object first_match(nb::handle items, nb::handle value, nb::object (*key)(nb::handle));

// True when the list is empty or its last item reports itself stopped; the
// items before it are not looked at.
bool last_is_stopped(nb::handle items);

// The step-container operations of sections, shared parts and steps, over
// their list `trialstages`.
// add_trialstage: validates `fields` (id and name, which must be given, of
// the kinds that the step class declares) with the ParamChecker of the
// module of `globals`, makes a step of its TrialStage, applies all of
// `fields` to it and appends it only when that succeeded.
// get_trialstage: the first own step whose `id` equals `tsid`, else none.
nb::object get_trialstage(nb::handle container, nb::handle tsid);
// Adds both as methods; the steps are of the class that the module of
// `globals` binds as TrialStage.
ClassBuilder &with_trialstages(ClassBuilder &builder, const ModuleGlobals &globals);

// A read-only property whose getter is `getter(self)`.
template <typename Getter>
nb::object read_only_property(const char *name, Getter &&getter) {
    nb::object fget =
        nb::cpp_function(std::forward<Getter>(getter), nb::name(name), nb::is_method());
    return import_attr("builtins", "property")(fget);
}

// The text form "Kind(key='value', ...)", each value in its text form.
nb::str keyed_form(const char *kind,
                   std::initializer_list<std::pair<const char *, nb::handle>> entries);

// --- What `set_args` does with a context element's keys (see Member) -------

// A sub-struct handed to the field of the key's name (check_hand_on, hand_on);
// `kinds` null: only the check sees to it that it is a mapping.
Arg sub_struct(nb::handle kinds = nb::handle());
// Every request handed whole to the field of the row's name.
Arg whole_request();
// A description stored in `extra` (store_description), which must then be a
// mapping: the given `extra`, else the element's.
Arg description_in_extra(nb::handle kinds);

// --- Keys that another element declares -------------------------------------
// A request key is declared once, by the element that stores it. An element
// that checks such a key and hands it on refers to the owner's declaration:
// the owner's `args_table`, rows of (name, mandatory, kinds) that its
// members make, read when the module loads. A name that the owner does not
// declare fails the load. An adder (add_subtest, add_sharedpart, ...) checks
// such keys, after its element's id (id_key), as members of its own
// (Members::check_keys); an adder whose element's id a request names
// publishes the argument table of its keys on its class, as `<adder>_keys`.

// The kinds that the element class `owner` declares for its key `name` in its
// argument table `table`: its `args_table`, or the table of an adder's keys.
nb::object declared_kinds(nb::handle owner, const char *name, const char *table = "args_table");
// The kinds of the cross reference "xref", a sub-struct, as the init
// information declares them: every element that stores an xref (sections,
// shared parts, steps, testcases) checks the key by that one declaration.
nb::object xref_kinds();
// The rows of keys `names`, in that order, that `owner` declares and takes
// from the whole request: each is checked by the owner's kinds, nothing more.
std::vector<Member> keys_of(nb::handle owner, std::span<const char *const> names);
inline std::vector<Member> keys_of(nb::handle owner, std::initializer_list<const char *> names) {
    return keys_of(owner, std::span(names.begin(), names.size()));
}
// The rows of every key that `owner` declares, in the order of its args_table,
// as keys_of makes them: of the keys whose names differ only in case (two
// spellings of one key), the one spelled `spelling`, which `owner` must
// declare; none named `skipped`, which the caller checks by a row of its own.
std::vector<Member> every_key_of(nb::handle owner, const char *spelling,
                                 const char *skipped = nullptr);
// The rows of `parts`, one part after the other.
std::vector<Member> joined(std::initializer_list<std::vector<Member>> parts);
// `rows` with the keys `names` mandatory in their argument table.
std::vector<Member> requiring(std::vector<Member> rows, std::initializer_list<const char *> names);

}  // namespace kelvo
