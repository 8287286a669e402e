"""The validation errors: their messages, printable and text forms."""
import pytest

from velmora.kelvo.exceptions.support_faults import (
    DictInvalidKeyError, DictMissingMandatoryKeyError, InvalidArgumentError, MissingArgError,
    StrInvalidOptionError, TypeMismatchError)

CASES = [
    (MissingArgError("value"), "Argument value not provided"),
    (TypeMismatchError(str, int, "mode"),
     "Expecting <class 'str'>, Got <class 'int'>, for mode"),
    (TypeMismatchError([int, str], float, "x"),
     "Expecting [<class 'int'>, <class 'str'>], Got <class 'float'>, for x"),
    (DictInvalidKeyError("c", "d", ["a", "b"]),
     "The provided key 'c' is not valid.\nDictionary 'd' can only accept a, b"),
    (StrInvalidOptionError("Device", "cause", ["script", "device", "info"]),
     "The provided value 'Device' is not valid.\n"
     "The value of string 'cause' should be in {script, device, info}"),
    (StrInvalidOptionError("v", "s", []),
     "The provided value 'v' is not valid.\nThe value of string 's' should be in {}"),
    (DictMissingMandatoryKeyError("a", "d", ["a", "b"]),
     "Keys a, b are mandatory for dictionary d.\nKey a was not provided."),
    (InvalidArgumentError("x", ["a", "b"]),
     "API accepts only the following arguments: [a, b].\nArgument 'x' is invalid."),
    (MissingArgError(), "Argument  not provided"),
]


@pytest.mark.parametrize("error, message", CASES, ids=lambda v: type(v).__name__ if
                         isinstance(v, Exception) else None)
def test_message_and_text_form(error, message):
    assert error.message == message
    assert str(error) == f"{error!r}: {message}"
    assert isinstance(error, Exception) and type(error).__bases__ == (Exception,)


def test_printable_form_shows_the_positional_arguments():
    assert repr(MissingArgError("value")) == "MissingArgError('value')"
    assert repr(MissingArgError()) == "MissingArgError()"
    assert repr(InvalidArgumentError("x", ["a", "b"])) == "InvalidArgumentError('x', ['a', 'b'])"


def test_keyword_arguments_build_the_same_message():
    error = DictInvalidKeyError(k="c", dict_name="d", valid_keys=["a"])
    assert error.message == DictInvalidKeyError("c", "d", ["a"]).message


def test_invalid_argument_error_needs_both_arguments():
    with pytest.raises(TypeError):
        InvalidArgumentError("x")
