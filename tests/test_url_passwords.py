"""A password in a URL never shows: not in messages, not in log lines."""
import logging

import pytest

from quarn.utils import Bargeon
from quarn.utils.secret_strings import redact_urls

SECRET = 'hunter2'
URL = 'ftp://lab:{}@127.0.0.1:1/x.bin'.format(SECRET)


@pytest.mark.parametrize('text, shown', [
    ('ftp://lab:pw@host/x', 'ftp://lab:***@host/x'),
    ('copy sftp://u:p@h:22/a to ftp://v:q@k/b', 'copy sftp://u:***@h:22/a to ftp://v:***@k/b'),
    ('ftp://user@host/x', 'ftp://user@host/x'),
    ('/tmp/a:b@c and ftp://host/x', '/tmp/a:b@c and ftp://host/x'),
])
def test_redact_urls(text, shown):
    assert redact_urls(text) == shown


@pytest.fixture
def client():
    return Bargeon(os='localhost')


@pytest.mark.parametrize('call', [
    lambda c: c.get_child('file').copyfile(URL, '/tmp/quarn-x', 5),
    lambda c: c.get_child('ftp').copyfile(URL, 'ftp://other:pw2@127.0.0.1:1/y', 5),
    lambda c: c.checkfile(URL, max_tries=1, delay_seconds=0),
    lambda c: c.checkfile('ftp://lab:{}@no-such-host.invalid/x'.format(SECRET), max_tries=1, delay_seconds=0),
])
def test_no_message_or_log_line_shows_the_password(client, caplog, call):
    caplog.set_level(logging.DEBUG)
    with pytest.raises(Exception) as info:
        call(client)
    shown = [str(info.value), repr(info.value)] + [r.getMessage() for r in caplog.records]
    assert not [text for text in shown if SECRET in text or 'pw2' in text]
