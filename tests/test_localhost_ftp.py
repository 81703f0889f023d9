"""The ``ftp`` child of the localhost plugin against real servers: pyftpdlib,
and vsftpd with a local user who is not chrooted (where the machine allows)."""
import os
import socket
import stat
import threading
import types
from urllib.parse import quote

import pytest

from ftp_helpers import (AvblHandler, FTPHandler, FtpServerThread,
                         StallingHandler, make_testbed, start_server)
# Fixtures, registered by being imported into this module.
from ftp_helpers import (ftp_home, ftp_server, local_dir,  # noqa: F401
                         pyftpdlib_server, testbed, vsftpd_account)
from quarn.plugins.localhost import ftp as ftp_module
from quarn.plugins.localhost.ftp import parse_ftp_url, url_path
from quarn.utils.bargeon.bases import bargeon as bargeon_module
from quarn.utils.bargeon.bases.bargeon import BargeonBase

TIMEOUT = 5


@pytest.fixture
def fu(testbed):
    with BargeonBase(testbed=testbed) as bargeon:
        yield bargeon


@pytest.fixture(params=['os-level', 'ftp child'])
def client(request, fu):
    """ The same operations, dispatched by the os-level object or direct. """
    return fu if request.param == 'os-level' else fu.get_child('ftp')


@pytest.fixture(params=['pyftpdlib', 'pyftpdlib-plain', 'vsftpd'])
def any_server(request, tmp_path):
    """ Servers with MLST/MLSD, and ones with only SIZE, MDTM and NLST. """
    server = start_server(request, request.param, tmp_path)
    yield server
    server.stop()


def counting_server(home):
    """ A server that counts the control connections it accepts. """
    opened = []
    handler = type('Counting', (FTPHandler,), {
        'on_connect': lambda self: opened.append(self)})
    server = FtpServerThread(home, handler)
    server.opened = opened
    return server


def test_copy_up_and_down_keeps_the_content(client, ftp_server, local_dir):
    ftp_home = ftp_server.home
    source = local_dir / 'up.bin'
    source.write_bytes(os.urandom(300000))
    # ftp://server/up.bin is up.bin in the login directory, not /up.bin.
    client.copyfile(str(source), ftp_server.url('up.bin'), TIMEOUT)
    assert (ftp_home / 'up.bin').read_bytes() == source.read_bytes()
    ftp_server.mkdir('in')
    client.copyfile('file://' + str(source), ftp_server.url('in/'), TIMEOUT)
    assert (ftp_home / 'in' / 'up.bin').exists()
    client.copyfile(ftp_server.url('up.bin'), str(local_dir / 'down.bin'),
                    TIMEOUT)
    (local_dir / 'folder').mkdir()
    client.copyfile(ftp_server.url('in/up.bin'), str(local_dir / 'folder'),
                    TIMEOUT)
    for copy in (local_dir / 'down.bin', local_dir / 'folder' / 'up.bin'):
        assert copy.read_bytes() == source.read_bytes()


def test_dir_and_stat_on_either_server_kind(fu, any_server):
    ftp_home = any_server.home
    (ftp_home / 'a b.txt').write_bytes(b'12345')
    (ftp_home / 'a b.txt').chmod(0o640)
    (ftp_home / 'z.txt').write_bytes(b'')
    (ftp_home / 'sub').mkdir()
    assert fu.dir(any_server.url(''), TIMEOUT) == [
        any_server.url('a%20b.txt'), any_server.url('z.txt')]
    result = fu.stat(any_server.url('a%20b.txt'), TIMEOUT)
    assert isinstance(result, os.stat_result)
    assert result.st_size == 5 and stat.S_ISREG(result.st_mode)
    assert int(result.st_mtime) == int((ftp_home / 'a b.txt').stat().st_mtime)


def test_stat_reports_permissions_where_mlst_lists_them(fu, pyftpdlib_server,
                                                        ftp_home):
    (ftp_home / 'f').write_bytes(b'x')
    (ftp_home / 'f').chmod(0o604)
    assert stat.S_IMODE(fu.stat(pyftpdlib_server.url('f'),
                                TIMEOUT).st_mode) == 0o604


def test_chmod_rename_delete(client, ftp_server):
    ftp_home = ftp_server.home
    ftp_server.put('f', b'x')
    assert client.chmod(ftp_server.url('f'), 0o600, TIMEOUT) is None
    assert stat.S_IMODE((ftp_home / 'f').stat().st_mode) == 0o600
    client.renamefile(ftp_server.url('f'), ftp_server.url('g'), TIMEOUT)
    # A plain destination is a path on the server, sent as written.
    client.renamefile(ftp_server.url('g'), ftp_server.server_path('h'),
                      TIMEOUT)
    assert os.listdir(str(ftp_home)) == ['h']
    client.deletefile(ftp_server.url('h'), TIMEOUT)
    assert os.listdir(str(ftp_home)) == []


def test_getspace_asks_avbl_and_says_when_the_server_cannot(fu, ftp_home,
                                                            ftp_server):
    # Neither vsftpd nor pyftpdlib's own handler knows AVBL.
    with pytest.raises(Exception, match='does not report free space'):
        fu.getspace(ftp_server.url(''), TIMEOUT)
    server = FtpServerThread(ftp_home, AvblHandler)
    try:
        with BargeonBase(testbed=make_testbed()) as avbl_fu:
            space = avbl_fu.getspace(server.url(''), TIMEOUT)
    finally:
        server.stop()
    assert isinstance(space, int) and space > 0


@pytest.mark.parametrize('source, destination, message', [
    ('ftp://a/x', 'ftp://b/y', 'between two remote URLs'),
    ('/tmp/x', '/tmp/y', 'neither /tmp/x nor /tmp/y is remote'),
])
def test_copyfile_needs_exactly_one_ftp_side(fu, source, destination,
                                             message):
    with pytest.raises(Exception, match=message):
        fu.get_child('ftp').copyfile(source, destination, TIMEOUT)


def test_rename_across_servers_is_refused(fu):
    with pytest.raises(Exception, match='same server'):
        fu.renamefile('ftp://a/x', 'ftp://b/x', TIMEOUT)


@pytest.mark.parametrize('operation', ['stat', 'download', 'deletefile'])
def test_missing_remote_file(fu, ftp_server, local_dir, operation):
    url = ftp_server.url('missing.txt')
    with pytest.raises(Exception, match='missing.txt failed: 550'):
        if operation == 'download':
            fu.copyfile(url, str(local_dir / 'x'), TIMEOUT)
        else:
            getattr(fu, operation)(url, TIMEOUT)
    assert os.listdir(str(local_dir)) == []  # no partial download left


def test_the_ftp_credential_set_is_used_and_a_wrong_one_is_reported(
        ftp_server):
    ftp_server.put('f', b'x')
    user, password = ftp_server.user, ftp_server.password
    right = make_testbed(ftp_password=password, default_password='bad',
                         user=user)
    with BargeonBase(testbed=right) as fu:
        assert fu.stat(ftp_server.url('f'), TIMEOUT)
    wrong = make_testbed(ftp_password='bad', default_password=password,
                         user=user)
    with pytest.raises(Exception, match='login to 127.0.0.1:.* as {} '
                                        'failed: 530'.format(user)):
        BargeonBase(testbed=wrong).stat(ftp_server.url('f'), TIMEOUT)


def test_credentials_in_the_url_win_over_the_testbed(fu, ftp_server):
    ftp_server.put('f', b'x')
    url = 'ftp://{}:wrong@ftpserver:{}/f'.format(ftp_server.user,
                                                 ftp_server.port)
    with pytest.raises(Exception, match='530'):
        fu.stat(url, TIMEOUT)


def test_one_connection_is_reused_until_close(fu, ftp_home):
    server = counting_server(ftp_home)
    try:
        (ftp_home / 'f').write_bytes(b'x')
        for _ in range(3):
            fu.stat(server.url('f'), TIMEOUT)
        fu.dir(server.url(''), TIMEOUT)
        assert len(server.opened) == 1
        fu.remove_child('ftp')
        fu.stat(server.url('f'), TIMEOUT)
        with fu.get_child('ftp') as child:
            child.stat(server.url('f'), TIMEOUT)
        fu.stat(server.url('f'), TIMEOUT)
        assert len(server.opened) == 3
    finally:
        server.stop()


@pytest.mark.parametrize('growth, stable', [(b'', True), (b'more', False)])
def test_checkfile_on_an_uploaded_file(fu, ftp_server, local_dir,
                                       monkeypatch, growth, stable):
    ftp_home = ftp_server.home
    (local_dir / 'f').write_bytes(b'abc')
    url = ftp_server.url('f')
    fu.copyfile(str(local_dir / 'f'), url, TIMEOUT)
    sleeps = []

    def sleep_and_grow(seconds):
        sleeps.append(seconds)
        with open(str(ftp_home / 'f'), 'ab') as handle:
            handle.write(growth)
    monkeypatch.setattr(bargeon_module, 'time',
                        types.SimpleNamespace(sleep=sleep_and_grow))
    assert fu.checkfile(url, timeout_seconds=TIMEOUT) is None
    assert sleeps == []
    if stable:
        fu.checkfile(url, check_stability=True, timeout_seconds=TIMEOUT)
    else:
        with pytest.raises(Exception, match='is not stable'):
            fu.checkfile(url, check_stability=True, timeout_seconds=TIMEOUT)
    assert sleeps == [2, 2, 2]
    with pytest.raises(Exception, match='Failure to check existence'):
        fu.checkfile(ftp_server.url('missing'), timeout_seconds=TIMEOUT)


def test_a_stopped_server_gives_an_error_and_the_next_call_reconnects(
        fu, ftp_home):
    (ftp_home / 'f').write_bytes(b'x')
    server = FtpServerThread(ftp_home)
    fu.stat(server.url('f'), TIMEOUT)
    server.stop()
    with pytest.raises(Exception, match='Cannot connect to FTP server'):
        fu.stat(server.url('f'), TIMEOUT)
    fu.close()


@pytest.mark.parametrize('operation', ['stat', 'download'])
def test_a_server_that_stops_answering_times_out(fu, ftp_home, local_dir,
                                                 operation):
    (ftp_home / 'f').write_bytes(b'x')
    handler = type('Stalling', (StallingHandler,),
                   {'release': threading.Event()})
    server = FtpServerThread(ftp_home, handler)
    try:
        fu.dir(server.url(''), TIMEOUT)  # logged in and working
        with pytest.raises(Exception, match=operation + ' of .* timed out '
                                            'after 1 seconds'):
            if operation == 'download':
                fu.copyfile(server.url('f'), str(local_dir / 'f'), 1)
            else:
                fu.stat(server.url('f'), 1)
    finally:
        handler.release.set()
        server.stop()
    assert fu.get_child('ftp')._connection is None  # the broken one is gone
    assert os.listdir(str(local_dir)) == []


def test_a_server_that_never_greets_times_out(fu):
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(1)
    try:
        url = 'ftp://127.0.0.1:{}/f'.format(listener.getsockname()[1])
        with pytest.raises(Exception, match='timed out after 1 seconds'):
            fu.stat(url, 1)
    finally:
        listener.close()


def test_the_testbed_port_is_used_when_the_url_names_none(ftp_server):
    from ftp_helpers import SERVER_NAME, make_testbed
    testbed = make_testbed(user=ftp_server.user,
                           ftp_password=ftp_server.password)
    testbed.servers[SERVER_NAME]['port'] = ftp_server.port
    ftp_server.put('on-server.txt', b'12345')
    with BargeonBase(os='localhost', testbed=testbed) as fu:
        assert fu.stat('ftp://{}/on-server.txt'.format(SERVER_NAME), 5).st_size == 5


@pytest.mark.parametrize('url, path', [
    ('ftp://h/image.bin', 'image.bin'),              # in the login directory
    ('ftp://h/a%20b/c.bin', 'a b/c.bin'),
    ('ftp://h/%2Ftmp/image.bin', '/tmp/image.bin'),  # absolute
    ('ftp://h//tmp/image.bin', '/tmp/image.bin'),    # empty first segment
    ('ftp://h/', ''), ('ftp://h', ''),               # the login directory
    ('ftp://h/x.bin;type=i', 'x.bin'),
    ('ftp://h/a;b.txt', 'a;b.txt'),                  # not cut at the ';'
])
def test_url_paths_are_read_as_curl_reads_them(url, path):
    assert parse_ftp_url(url).path == path
    assert parse_ftp_url('ftp://h' + url_path(path)).path == path


@pytest.mark.parametrize('url', ['ftp://h/x%0D%0ADELE%20y',
                                 'ftp://u%0Ax:pw@h/x'])
def test_a_line_break_in_a_url_is_refused(url):
    with pytest.raises(Exception, match='line break'):
        parse_ftp_url(url)


@pytest.mark.parametrize('separator', ['%2F', '/'])
def test_an_absolute_path_reaches_its_folder_and_dir_lists_it_so(
        fu, ftp_server, local_dir, separator):
    folder = ftp_server.mkdir('abs dir')
    absolute = quote(ftp_server.server_path('abs dir').lstrip('/'))
    folder_url = ftp_server.url('') + separator + absolute + '/'
    (local_dir / 'a.bin').write_bytes(b'12345')
    fu.copyfile(str(local_dir / 'a.bin'), folder_url, TIMEOUT)
    assert (folder / 'a.bin').read_bytes() == b'12345'
    listed = fu.dir(folder_url, TIMEOUT)
    assert listed == [ftp_server.url('%2F' + absolute + '/a.bin')]
    assert fu.stat(listed[0], TIMEOUT).st_size == 5


AUTH_SERVERS = {
    'lab-ftp': {'address': '127.0.0.1', 'credentials': {
        'ftp': {'username': 'lab', 'password': 'secret'}}},
    'lab-own': {'address': '127.0.0.2', 'username': 'own',
                            'password': 'own-pw', 'credentials': {
                                'default': {'username': 'd', 'password': 'dp'}}},
}


@pytest.mark.parametrize('url, login', [
    ('ftp://lab-ftp/x', ('lab', 'secret')),       # the os-level object said (None, None)
    ('ftp://127.0.0.2/x', ('own', 'own-pw')),       # no ftp set: the block's own
    ('ftp://bob:pw@127.0.0.1/x', ('bob', 'pw')),
    ('ftp://lab:@127.0.0.1/x', ('lab', '')),
    ('ftp://lab@127.0.0.1/x', ('lab', 'secret')),   # the testbed's, same user
    ('ftp://bob@127.0.0.1/x', ('bob', None)),
])
def test_get_auth_of_a_url_is_the_login_a_transfer_uses(monkeypatch, url,
                                                        login):
    from quarn.topology import Testbed
    logins = []

    def connect(self, address, port, user, password, deadline):
        logins.append((user, password))
        raise Exception('not connecting')
    monkeypatch.setattr(ftp_module.Bargeon, 'connect', connect)
    with BargeonBase(testbed=Testbed(servers=AUTH_SERVERS)) as fu:
        with pytest.raises(Exception, match='not connecting'):
            fu.stat(url, TIMEOUT)
        assert logins == [login]
        assert fu.get_auth(url) == fu.get_child('ftp').get_auth(url) == login
