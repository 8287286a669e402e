// Implementation of the element-class helpers declared in element.h.
#include "kelvo/element.h"

#include <utility>

namespace kelvo {

nb::handle builtin_kind(const char *name) {
    // The builtins module holds its types for the whole process, so the
    // handle stays valid without a reference of its own.
    nb::handle kind = import_attr("builtins", name);
    return kind;
}

nb::tuple row(const char *name, bool mandatory, nb::handle kinds, nb::handle valid_keys,
              nb::handle mand_keys) {
    nb::int_ flag(mandatory ? 1 : 0);
    if (mand_keys.is_valid())
        return nb::make_tuple(name, flag, kinds, valid_keys.is_valid() ? valid_keys : nb::none(),
                              mand_keys);
    if (valid_keys.is_valid()) return nb::make_tuple(name, flag, kinds, valid_keys);
    return nb::make_tuple(name, flag, kinds);
}

nb::list texts(std::initializer_list<const char *> items) {
    nb::list result;
    for (const char *item : items) result.append(item);
    return result;
}

nb::list kinds(std::initializer_list<nb::handle> items) {
    nb::list result;
    for (nb::handle item : items) result.append(item);
    return result;
}

nb::list table(std::initializer_list<nb::tuple> rows) {
    nb::list result;
    for (const nb::tuple &r : rows) result.append(r);
    return result;
}

nb::handle param_checker() {
    // Imported once and kept for the life of the process.
    static nb::handle checker =
        import_attr("velmora.kelvo.utils.paramchecker", "ParamChecker").release();
    return checker;
}

void validate(nb::handle table, nb::handle kwargs) {
    nb::object validate_fn = param_checker().attr("validate");
    PyObject *args = PyTuple_Pack(1, table.ptr());
    if (!args) throw nb::python_error();
    nb::object call_args = nb::steal(args);
    PyObject *result = PyObject_Call(validate_fn.ptr(), args, kwargs.ptr());
    if (!result) throw nb::python_error();
    Py_DECREF(result);
}

nb::object kwarg(nb::handle kwargs, const char *name) {
    return dict_item(kwargs, interned(name));
}

void copy_present(nb::handle self, nb::handle table, nb::handle kwargs) {
    copy_present(self, table, kwargs, {});
}

void copy_present(nb::handle self, std::initializer_list<const char *> names, nb::handle kwargs) {
    for (const char *name : names)
        if (nb::object value = kwarg(kwargs, name); value.is_valid())
            set_field(self, name, value);
}

namespace {

bool listed(nb::handle name, const std::vector<const char *> &names) {
    for (const char *n : names)
        if (PyUnicode_CompareWithASCIIString(name.ptr(), n) == 0) return true;
    return false;
}

}  // namespace

void copy_present(nb::handle self, nb::handle table, nb::handle kwargs,
                  const std::vector<const char *> &in_attrs) {
    for (nb::handle r : table) {
        nb::handle name = nb::borrow<nb::tuple>(r)[0];
        nb::object value = dict_item(kwargs, name);
        if (!value.is_valid()) continue;
        if (listed(name, in_attrs))
            field(self, "attrs")[name] = value;
        else
            nb::setattr(self, name, value);
    }
}

void validated_set_args(nb::handle self, nb::handle table, nb::handle kwargs) {
    validated_set_args(self, table, kwargs, {});
}

void validated_set_args(nb::handle self, nb::handle table, nb::handle kwargs,
                        const std::vector<const char *> &in_attrs) {
    validate(table, kwargs);
    copy_present(self, table, kwargs, in_attrs);
}

void start_unless_started(nb::handle self) {
    if (!truthy(self.attr("isstarted")())) self.attr("start")();
}

void init_fields(nb::handle self, const std::vector<Field> &fields, nb::handle kwargs) {
    for (const Field &field : fields) {
        nb::object value =
            field.from_kwargs && kwargs.is_valid() ? kwarg(kwargs, field.name) : nb::object();
        set_field(self, field.name, value.is_valid() ? value : field.fallback());
    }
}

void init_element(nb::handle self, const char *tag, const std::vector<Field> &fields,
                  nb::handle kwargs) {
    set_field(self, "tag", interned(tag));
    init_fields(self, fields, kwargs);
}

// A module's globals live as long as the process, so the fallbacks may refer
// to them.
std::function<nb::object()> new_element(const ModuleGlobals &globals, const char *cls) {
    return [&globals, cls] { return globals.make(cls); };
}

std::function<nb::object()> now(const ModuleGlobals &globals) {
    return [&globals] { return globals.now(); };
}

std::function<nb::object()> always(nb::handle value) {
    return [value = nb::borrow(value)] { return value; };
}

Field stamped(const char *name, const ModuleGlobals &globals) {
    return made_by(name, now(globals));
}

Field made_by(const char *name, std::function<nb::object()> make) {
    return {name, std::move(make), false};
}

Field fixed(const char *name, nb::handle value) { return made_by(name, always(value)); }

const FieldRows &kept_rows(FieldRows rows) {
    // Never destroyed: the rows hold Python objects, which must not be
    // released after the interpreter has ended.
    return *new FieldRows(std::move(rows));
}

void start_fields(nb::handle self, const FieldRows &rows) { init_fields(self, rows, nb::handle()); }

void set_runtime(nb::handle self) {
    set_field(self, "runtime", field(self, "stoptime") - field(self, "starttime"));
}

ClassBuilder element_class(const ElementClass &spec) {
    ClassBuilder builder(spec.name, spec.module, kelvonode_class());
    const char *tag = spec.tag;
    std::vector<Field> fields = spec.fields;
    if (spec.takes == Takes::keywords)
        builder.method("__init__", [tag, fields](nb::handle self, nb::kwargs kwargs) {
            init_element(self, tag, fields, kwargs);
        });
    else
        builder.method("__init__", [tag, fields](nb::handle self) {
            init_element(self, tag, fields, nb::dict());
        });
    if (nb::object table = spec.args_table; table.is_valid()) {
        param_checker();  // loads with the module that validates
        builder.method("set_args",
                       [table, in_attrs = spec.in_attrs](nb::handle self, nb::kwargs kwargs) {
                           validated_set_args(self, table, kwargs, in_attrs);
                       });
        with_checker(builder, table);
    }
    return builder;
}

ClassBuilder &with_checker(ClassBuilder &builder, nb::handle table) {
    return builder.method("check_args", [table = nb::borrow(table)](nb::handle, nb::kwargs kwargs) {
        validate(table, kwargs);
    });
}

nb::object define_element(nb::module_ &m, const char *doc, const ElementClass &spec) {
    return element_class(spec).attr("__doc__", nb::str(doc)).build(m);
}

void emit_leaf(kelvo_sink *sink, nb::handle tag, nb::handle attrs, nb::handle text) {
    emit_start(sink, tag, attrs);
    emit_text(sink, text);
    emit_end(sink);
}

ParentWalk::ParentWalk(nb::handle start) {
    chain_.push_back(nb::borrow(start));
    seen_.insert(start.ptr());
}

nb::object ParentWalk::up() {
    nb::object parent = chain_.back().attr("get_parent")();
    if (parent.is_none()) return parent;
    if (!seen_.insert(parent.ptr()).second) {
        PyErr_Format(PyExc_ValueError, "the parents of %R come back to %R: a parent cycle",
                     chain_.front().ptr(), parent.ptr());
        throw nb::python_error();
    }
    chain_.push_back(parent);
    return parent;
}

namespace {

bool holds(nb::handle container, const char *key) {
    int r = PySequence_Contains(container.ptr(), nb::str(key).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The entry's name attribute is taken from a given `attrs` mapping only;
// its other entries are dropped.
void init_named_entry(nb::handle self, const char *tag, nb::kwargs kwargs) {
    set_field(self, "tag", interned(tag));
    nb::dict attrs;
    attrs["name"] = nb::str("");
    nb::object given = kwarg(kwargs, "attrs");
    if (given.is_valid() && holds(given, "name")) attrs["name"] = given["name"];
    set_field(self, "attrs", attrs);
    nb::object value = kwarg(kwargs, "value");
    set_field(self, "value", value.is_valid() ? value : nb::str(""));
}

// Attributes as held: a text name is written unconverted; a name that is no
// text (a nil that set_args stored, anything the constructor took) is written
// in its text form, as the value is, so that it never stops the report.
void render_named_entry(nb::handle self, kelvo_sink *sink) {
    nb::object tag = element_tag(self);
    nb::dict attrs = attrs_as_texts(self.attr("get_attrs")(), TextValues::kept);
    emit_leaf(sink, tag, attrs, text_form(nb::getattr(self, "value")));
}

}  // namespace

ClassBuilder named_entry_class(const char *name, const char *module, const char *tag,
                               const char *doc) {
    nb::object args_table =
        table({optional("name", builtin_kind("str")), optional("value", builtin_kind("str"))});
    // The constructor takes the name from an `attrs` mapping, so it is its own.
    ClassBuilder builder =
        element_class({name, module, tag, {}, Takes::keywords, args_table, {"name"}});
    builder.attr("__doc__", nb::str(doc))
        .method("__init__",
                [tag](nb::handle self, nb::kwargs kwargs) { init_named_entry(self, tag, kwargs); });
    return with_renderer<&render_named_entry>(builder);
}

}  // namespace kelvo
