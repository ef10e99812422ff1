"""Module entry, the native classes and the argument handling of every entry point."""

import importlib.util
import os
import subprocess
import sys
import textwrap
import weakref

import pytest

import _quelta_ext as ext
from support.builders import S, field, message, scalar

PUBLISHED = ["MessageMarshaler", "NativeMessage", "initialize_message_type", "Oneof", "generic_setattr"]


def run_python(code: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120,
                          env=env)


def test_all_lists_the_five_names_in_order():
    assert ext.__all__ == PUBLISHED
    for name in PUBLISHED:
        assert hasattr(ext, name)
    for hidden in ("DescMessage", "DescEnum", "Member"):
        assert not hasattr(ext, hidden)


def test_gil_stays_disabled_on_the_free_threaded_build():
    import sysconfig

    if sysconfig.get_config_var("Py_GIL_DISABLED") != 1:
        pytest.skip("GIL build")
    assert not sys._is_gil_enabled()


def test_a_second_module_object_shares_the_classes():
    spec = importlib.util.find_spec("_quelta_ext")
    spec.name = "_quelta_ext"
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second is not ext
    assert second.NativeMessage is ext.NativeMessage
    assert second.Oneof is ext.Oneof
    assert second.MessageMarshaler is ext.MessageMarshaler
    assert second.initialize_message_type is not ext.initialize_message_type
    assert second.__all__ == PUBLISHED


def test_function_module_is_the_import_name_and_class_module_is_fixed():
    # Imported under another name, the functions report that name and the
    # class keeps its fixed module text.
    proc = run_python(
        """
        import importlib.util, _quelta_ext
        spec = importlib.util.find_spec("_quelta_ext")
        spec.name = "renamed._quelta_ext"
        m = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(m)
        print(m.initialize_message_type.__module__, m.generic_setattr.__module__, m.NativeMessage.__module__)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["renamed._quelta_ext", "renamed._quelta_ext", "quelta_ext"]


@pytest.mark.parametrize("config", ["isolated", "legacy"])
def test_sub_interpreters_cannot_import_the_module(config):
    # The classes and names are process-wide objects of the main interpreter:
    # a sub-interpreter that checks its extensions (as every one made through
    # _interpreters does on the free-threaded build) is refused the import
    # instead of sharing them; the main interpreter goes on unaffected.
    proc = run_python(
        f"""
        import _interpreters, _quelta_ext
        cfg = _interpreters.new_config({config!r}, check_multi_interp_extensions=True)
        interp = _interpreters.create(cfg)
        try:
            err = _interpreters.exec(interp, "import _quelta_ext")
        finally:
            _interpreters.destroy(interp)
        print(None if err is None else err.type.__name__)
        print(None if err is None else err.msg)
        print(_quelta_ext.Oneof("a", 1).value)
        """,
        # Once a sub-interpreter has run, the sanitizer run's leak check no
        # longer sees some objects the main interpreter keeps (its stdio and
        # import locks) and reports their blocks: it is off in this child.
        env=dict(os.environ, QUELTA_LSAN_CHECK="0"),
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "ImportError",
        "module _quelta_ext does not support loading in subinterpreters",
        "1",
    ]


@pytest.mark.parametrize(
    "cls, module, doc",
    [
        (ext.NativeMessage, "quelta_ext", "Base class inserted into Python message types"),
        (ext.Oneof, "quelta._oneof", None),
        (ext.MessageMarshaler, "builtins", "Entrypoint to native marshaling code."),
    ],
)
def test_class_identity(cls, module, doc):
    assert cls.__module__ == module
    assert cls.__qualname__ == cls.__name__
    if doc:
        assert cls.__doc__.startswith(doc)


_JSON_WRITE = "($self, *, registry=None, always_emit_implicit=False, print_enums_as_ints=False, use_proto_field_name=False)"
_JSON_READ = "(${}, {}, *, ignore_unknown_fields=False, registry=None)"


def test_text_signatures():
    assert ext.NativeMessage.__text_signature__ == "($cls, *_args, **_kwargs)"
    assert ext.Oneof.__text_signature__ == "(field, value)"
    assert ext.Oneof.__class_getitem__.__text_signature__ == "($cls, key)"
    assert ext.initialize_message_type.__text_signature__ == "(message_type)"
    assert ext.generic_setattr.__text_signature__ == "(obj, name, value)"
    assert ext.generic_setattr.__doc__.startswith("Store an attribute with the interpreter's generic attribute store")


def test_every_method_signature_in_table_order():
    # The method table's order is the class dict's; a method's docstring is
    # its signature alone.
    expected = {
        "from_binary": "($cls, data, *, ignore_unknown_fields=False)",
        "to_binary": "($self, *, write_unknown_fields=True)",
        "to_json": _JSON_WRITE,
        "from_json": _JSON_READ.format("cls", "json"),
        "_merge_from_json": _JSON_READ.format("self", "json"),
        "_to_json_value": _JSON_WRITE,
        "_from_json_value": _JSON_READ.format("cls", "data"),
        "__copy__": "($self)",
        "_merge_from_binary": "($self, data, ignore_unknown_fields)",
        "__deepcopy__": "($self, _memo)",
        "_merge_from": "($self, source, ignore_unknown_fields)",
        "_get_field_number_present": "($self, field_number)",
        "_set_field_number_present": "($self, field_number)",
        "_clear_field_number_present": "($self, field_number)",
        "_get_or_init_unknown_fields": "($self)",
    }
    methods = [k for k, v in vars(ext.NativeMessage).items() if type(v).__name__.endswith("method_descriptor")]
    assert methods == list(expected)
    for name, sig in expected.items():
        method = getattr(ext.NativeMessage, name)
        assert (method.__text_signature__, method.__doc__) == (sig, None), name


def test_marshaler_and_unpublished_classes():
    M = message("mod.M", [field(1, "a", scalar(S.INT32))])
    marshaler_cls = type(M._ext_marshaler)
    assert marshaler_cls is ext.MessageMarshaler
    assert (marshaler_cls.__name__, marshaler_cls.__module__) == ("MessageMarshaler", "builtins")
    with pytest.raises(TypeError):
        marshaler_cls()
    with pytest.raises(TypeError):
        type(M._ext_marshaler).__new__(marshaler_cls)


def test_subclassing_and_weak_references():
    with pytest.raises(TypeError):
        type("Sub", (ext.Oneof,), {})
    Sub = type("Sub", (ext.NativeMessage,), {})
    assert issubclass(Sub, ext.NativeMessage)
    m = ext.NativeMessage.__new__(ext.NativeMessage)
    r = weakref.ref(m)
    assert r() is m
    del m
    assert r() is None
    with pytest.raises(TypeError):
        weakref.ref(ext.Oneof("a", 1))


@pytest.mark.parametrize("obj", [ext.Oneof("a", 1), ext.NativeMessage.__new__(ext.NativeMessage)])
def test_unhashable(obj):
    with pytest.raises(TypeError):
        hash(obj)


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


@pytest.fixture(scope="module")
def msg():
    M = message("args.M", [field(1, "a", scalar(S.INT32))])
    return M()


class TestArgumentHandling:
    def test_too_many_positional(self, msg):
        with pytest.raises(TypeError) as e:
            msg.to_binary(True)
        assert str(e.value) == "NativeMessage.to_binary() takes 0 positional arguments but 1 was given"
        with pytest.raises(TypeError) as e:
            msg._merge_from(msg, False, 3)
        assert str(e.value) == "NativeMessage._merge_from() takes 2 positional arguments but 3 were given"

    def test_bool_conversion(self, msg):
        with pytest.raises(TypeError) as e:
            msg._merge_from(msg, 1)
        assert str(e.value) == "'int' object is not an instance of 'bool'"
        assert notes(e) == ["while processing 'ignore_unknown_fields'"]
        with pytest.raises(TypeError) as e:
            msg._merge_from(msg, None)
        assert str(e.value) == "'None' is not an instance of 'bool'"

    def test_numpy_like_bool_is_accepted(self, msg):
        # A class whose module is "numpy" and name "bool" counts as a bool.
        fake = type("bool", (), {"__module__": "numpy", "__bool__": lambda self: True})
        msg._merge_from(msg, fake())
        without = type("bool_", (), {"__module__": "numpy"})
        with pytest.raises(TypeError) as e:
            msg._merge_from(msg, without())
        assert str(e.value) == f"object of type '{without}' does not define a '__bool__' conversion"

    def test_missing_and_multiple(self, msg):
        with pytest.raises(TypeError) as e:
            msg._merge_from(msg)
        assert str(e.value) == (
            "NativeMessage._merge_from() missing 1 required positional argument: 'ignore_unknown_fields'"
        )
        with pytest.raises(TypeError) as e:
            msg._merge_from()
        assert str(e.value) == (
            "NativeMessage._merge_from() missing 2 required positional arguments: 'source' and 'ignore_unknown_fields'"
        )
        with pytest.raises(TypeError) as e:
            ext.generic_setattr()
        assert str(e.value) == "generic_setattr() missing 3 required positional arguments: 'obj', 'name', and 'value'"
        with pytest.raises(TypeError) as e:
            msg._merge_from(msg, False, source=msg)
        assert str(e.value) == "NativeMessage._merge_from() got multiple values for argument 'source'"
        with pytest.raises(TypeError) as e:
            msg.to_binary(bogus=1)
        assert str(e.value) == "NativeMessage.to_binary() got an unexpected keyword argument 'bogus'"

    def test_keywords_fill_positional_parameters(self, msg):
        assert msg._merge_from(ignore_unknown_fields=False, source=msg) is None

    def test_downcast_with_note_and_order(self, msg):
        # `source` is converted first: the bool is not looked at.
        with pytest.raises(TypeError) as e:
            msg._merge_from(5, "not a bool")
        assert str(e.value) == "'int' object is not an instance of 'NativeMessage'"
        assert notes(e) == ["while processing 'source'"]

    @pytest.mark.parametrize(
        "value, exc, text",
        [
            (-1, OverflowError, "out of range integral type conversion attempted"),
            (4294967296, OverflowError, "out of range integral type conversion attempted"),
            (1.5, TypeError, None),
            (2**70, OverflowError, None),
        ],
    )
    def test_unsigned_32_bit(self, msg, value, exc, text):
        with pytest.raises(exc) as e:
            msg._get_field_number_present(value)
        if text:
            assert str(e.value) == text
        assert notes(e) == ["while processing 'field_number'"]

    def test_unsigned_32_bit_accepts_bool_and_index(self, msg):
        class Idx:
            def __index__(self):
                return 7

        msg._set_field_number_present(Idx())
        assert msg._get_field_number_present(7)
        msg._set_field_number_present(True)
        assert msg._get_field_number_present(1)
        assert msg._get_field_number_present(field_number=4294967295) is False

    def test_init_refuses_positional(self, msg):
        with pytest.raises(TypeError) as e:
            type(msg)(1)
        assert str(e.value) == "NativeMessage.__init__() takes 0 positional arguments but 1 was given"

    def test_oneof_constructor(self):
        with pytest.raises(TypeError) as e:
            ext.Oneof("a")
        assert str(e.value) == "Oneof.__new__() missing 1 required positional argument: 'value'"
        assert ext.Oneof(value=1, field="a") == ext.Oneof("a", 1)

    def test_initialize_message_type_needs_a_class(self):
        with pytest.raises(TypeError) as e:
            ext.initialize_message_type(5)
        assert str(e.value) == "'int' object is not an instance of 'type'"
        assert notes(e) == ["while processing 'message_type'"]

    def test_json_methods_take_their_options(self, msg):
        # registry=None is the same as no registry; any other object is passed on
        # (and not used: the message has no unknown fields).
        assert msg.to_json(registry=None) == msg.to_json() == msg.to_json(registry=0)
        with pytest.raises(TypeError) as e:
            msg.to_json(print_enums_as_ints=1)
        assert notes(e) == ["while processing 'print_enums_as_ints'"]


class TestGenericSetattr:
    def test_bypasses_a_class_setattr(self):
        calls = []

        class C:
            def __setattr__(self, name, value):
                calls.append(name)

        c = C()
        ext.generic_setattr(c, "x", 5)
        assert c.x == 5 and calls == []

    def test_uses_data_descriptors(self):
        class C:
            __slots__ = ("a",)

        c = C()
        ext.generic_setattr(c, "a", 1)
        assert c.a == 1
        with pytest.raises(AttributeError):
            ext.generic_setattr(c, "b", 1)

    def test_name_must_be_a_str(self):
        with pytest.raises(TypeError) as e:
            ext.generic_setattr(object(), 1, 2)
        assert str(e.value) == "'int' object is not an instance of 'str'"
        assert notes(e) == ["while processing 'name'"]
