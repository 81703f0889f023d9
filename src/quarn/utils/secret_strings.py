"""Secret strings: values such as passwords that must not show up in logs.

``SecretString`` keeps its value out of ``repr`` and ``str``; code that
needs the value asks for it explicitly with ``to_plaintext``.  ``redact_urls``
hides the passwords of the URLs in a text before it is shown.
"""
import re

__all__ = ['SecretString', 'to_plaintext', 'redact_urls']

# scheme://user:password@host...: the password is what stands between the
# first ':' of the user part and the '@'.
_URL_PASSWORD = re.compile(r'([A-Za-z][A-Za-z0-9+.-]*://[^/\s:@]*:)[^/\s@]*(@)')


class SecretString(object):
    """A secret value that never shows itself when printed or logged."""

    __slots__ = ('_plaintext',)

    def __init__(self, plaintext):
        self._plaintext = plaintext

    @property
    def plaintext(self):
        """The secret itself."""
        return self._plaintext

    def __repr__(self):
        return '{}(<hidden>)'.format(type(self).__name__)

    __str__ = __repr__

    def __eq__(self, other):
        if isinstance(other, SecretString):
            return self._plaintext == other._plaintext
        return NotImplemented

    def __ne__(self, other):
        result = self.__eq__(other)
        return result if result is NotImplemented else not result

    def __hash__(self):
        return hash((SecretString, self._plaintext))

    def __reduce__(self):
        return (type(self), (self._plaintext,))


def to_plaintext(value):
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


def redact_urls(text):
    """``text`` with the password of every URL in it shown as ``***``
    (``ftp://lab:secret@host/x`` becomes ``ftp://lab:***@host/x``)."""
    text = str(text)
    if '@' not in text:   # no user part, no password: the common case
        return text
    return _URL_PASSWORD.sub(_hide_password, text)


def _hide_password(match):
    return match.group(1) + '***' + match.group(2)
