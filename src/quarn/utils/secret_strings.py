"""Secret strings: values such as passwords that must not show up in logs.

``SecretString`` keeps its value out of ``repr`` and ``str``; code that
needs the value asks for it explicitly with ``to_plaintext``.  ``redact_urls``
hides the passwords of the URLs in a text before it is shown.
"""
import re
from typing import Any, Tuple, Type

__all__ = ['SecretString', 'to_plaintext', 'redact_urls']

# scheme://user:password@host...: the password is what stands between the
# first ':' of the user part and the '@'.
_URL_PASSWORD = re.compile(r'([A-Za-z][A-Za-z0-9+.-]*://[^/\s:@]*:)[^/\s@]*(@)')


class SecretString(object):
    """A secret value that never shows itself when printed or logged."""

    __slots__ = ('_plaintext',)

    def __init__(self, plaintext: Any) -> None:
        self._plaintext = plaintext

    @property
    def plaintext(self) -> Any:
        """The secret itself."""
        return self._plaintext

    def __repr__(self) -> str:
        return '{}(<hidden>)'.format(type(self).__name__)

    __str__ = __repr__

    def __eq__(self, other: object) -> bool:
        if isinstance(other, SecretString):
            equal: bool = self._plaintext == other._plaintext
            return equal
        return NotImplemented

    def __ne__(self, other: object) -> bool:
        result = self.__eq__(other)
        return result if result is NotImplemented else not result

    def __hash__(self) -> int:
        return hash((SecretString, self._plaintext))

    def __reduce__(self) -> Tuple[Type['SecretString'], Tuple[Any]]:
        return (type(self), (self._plaintext,))


def to_plaintext(value: Any) -> Any:
    """Return the plain value of a stored secret.

    A secret object (anything with a ``plaintext`` attribute) gives its
    plaintext; any other value, ``None`` included, is returned unchanged.
    """
    if value is None:
        return None
    try:
        return value.plaintext
    except AttributeError:
        return value


def redact_urls(text: object) -> str:
    """``text`` with the password of every URL in it shown as ``***``
    (``ftp://lab:secret@host/x`` becomes ``ftp://lab:***@host/x``)."""
    text = str(text)
    if '@' not in text:   # no user part, no password: the common case
        return text
    return _URL_PASSWORD.sub(_hide_password, text)


def _hide_password(match: 're.Match[str]') -> str:
    return match.group(1) + '***' + match.group(2)
