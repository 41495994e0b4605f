'''login1 (systemd-logind) as this program asks it, for tests

A python-dbusmock template: run it with
  /usr/bin/python3 -m dbusmock --system --template tests/fakes/login1.py
(or through tests/harness/with-system-bus --login1).

What it serves, as logind does:
  /org/freedesktop/login1          org.freedesktop.login1.Manager
      GetSessionByPID(u) -> o, GetUser(u) -> o
  /org/freedesktop/login1/user/_N  org.freedesktop.login1.User: Display (so)
  /org/freedesktop/login1/session/ org.freedesktop.login1.Session: every
      property a test sets (User, Class, Active, LockedHint, Remote, Type,
      Seat, ...), through org.freedesktop.DBus.Properties Get/GetAll/Set

Controls, on org.freedesktop.DBus.Mock at /org/freedesktop/login1:
  AddSession(id s, uid u, props a{sv}) -> o   a local, active, unlocked "user"
      session of type "x11" on seat0; props override the defaults
  SetSessionProperty(id s, name s, value v), RemoveSessionProperty(id s, name s)
  AddUser(uid u, display s) -> o   display "" gives logind's ("", "/")
  SetPidSession(pid u, id s)       GetSessionByPID(pid) answers that session;
      pid 0 stands for every pid not named; id "" refuses the pid
  SetDelay(ms u)                   every login1 call answers after ms
  SetAnswering(on b)               off: login1 calls get no answer at all
  CallCount(member s) -> u         login1 calls of that member so far
'''

import dbus
import dbus.service
from gi.repository import GLib

from dbusmock import MOCK_IFACE

SYSTEM_BUS = True
BUS_NAME = 'org.freedesktop.login1'
MAIN_OBJ = '/org/freedesktop/login1'
MAIN_IFACE = 'org.freedesktop.login1.Manager'

SESSION_IFACE = 'org.freedesktop.login1.Session'
USER_IFACE = 'org.freedesktop.login1.User'

# The state of one fake, shared by the manager and its objects.
STATE = {
    'delay': 0,
    'answering': True,
    'counts': {},
    'pids': {},
    'sessions': {},  # id -> Session
    'users': {},  # uid -> User
    'held': [],  # replies never sent while not answering
}


def escape(text):
    '''An object-path element as logind writes it (sd_bus_path_encode).'''
    out = ''
    for i, ch in enumerate(text):
        if ch.isascii() and (ch.isalpha() or (ch.isdigit() and i > 0)):
            out += ch
        else:
            out += '_%02x' % ord(ch)
    return out or '_'


def session_path(sid):
    return '/org/freedesktop/login1/session/' + escape(sid)


def answer(member, ok, err, produce):
    '''Counts the call, then answers it now, later or never.'''
    STATE['counts'][member] = STATE['counts'].get(member, 0) + 1
    if not STATE['answering']:
        STATE['held'].append((ok, err))
        return

    def send():
        try:
            value = produce()
        except dbus.exceptions.DBusException as e:
            err(e)
        except Exception as e:  # a fault of the fake: say so, never hang
            err(dbus.exceptions.DBusException(repr(e), name='org.freedesktop.DBus.Error.Failed'))
        else:
            if value is None:
                ok()
            else:
                ok(value)
        return False

    if STATE['delay'] > 0:
        GLib.timeout_add(STATE['delay'], send)
    else:
        send()


def unknown_property(iface, name):
    return dbus.exceptions.DBusException(
        f'Unknown property or interface {iface}.{name}', name='org.freedesktop.DBus.Error.UnknownProperty')


class Props(dbus.service.Object):
    '''An object with one interface of properties, asked like logind's.'''

    def __init__(self, conn, path, iface, props):
        super().__init__(conn, path)
        self.path = path
        self.iface = iface
        self.props = props
        # dbusmock's method lookup reads this first; empty, it falls back
        # to dbus-python's own over the methods below.
        self.methods = {}
        self.interface = iface

    def _get_all(self, iface):
        if iface != self.iface:
            return dbus.Dictionary({}, signature='sv')
        return dbus.Dictionary(dict(self.props), signature='sv')

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v',
                         async_callbacks=('ok', 'err'))
    def Get(self, iface, name, ok, err):
        def produce():
            if iface != self.iface or name not in self.props:
                raise unknown_property(iface, name)
            return self.props[name]
        answer('Get', ok, err, produce)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}',
                         async_callbacks=('ok', 'err'))
    def GetAll(self, iface, ok, err):
        answer('GetAll', ok, err, lambda: self._get_all(iface))

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ssv', out_signature='',
                         async_callbacks=('ok', 'err'))
    def Set(self, iface, name, _value, ok, err):
        def produce():
            raise dbus.exceptions.DBusException(
                f'Property {iface}.{name} is not writable', name='org.freedesktop.DBus.Error.PropertyReadOnly')
        answer('Set', ok, err, produce)


def load(mock, _parameters):
    STATE['mock'] = mock
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({}, signature='sv'))


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='o', async_callbacks=('ok', 'err'))
def GetSessionByPID(_self, pid, ok, err):
    def produce():
        pids = STATE['pids']
        sid = pids.get(int(pid), pids.get(0, ''))
        if not sid or sid not in STATE['sessions']:
            raise dbus.exceptions.DBusException(
                f'PID {int(pid)} does not belong to any known session',
                name='org.freedesktop.login1.NoSessionForPID')
        return dbus.ObjectPath(session_path(sid))
    answer('GetSessionByPID', ok, err, produce)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='o', async_callbacks=('ok', 'err'))
def GetUser(_self, uid, ok, err):
    def produce():
        if int(uid) not in STATE['users']:
            raise dbus.exceptions.DBusException(
                f'User ID {int(uid)} is not logged in or lingering', name='org.freedesktop.login1.NoSuchUser')
        return dbus.ObjectPath(STATE['users'][int(uid)].path)
    answer('GetUser', ok, err, produce)


@dbus.service.method(MOCK_IFACE, in_signature='sua{sv}', out_signature='o')
def AddSession(self, sid, uid, props):
    path = session_path(sid)
    values = {
        'Id': dbus.String(sid),
        'User': dbus.Struct((dbus.UInt32(uid), dbus.ObjectPath(f'/org/freedesktop/login1/user/_{int(uid)}')),
                            signature='uo'),
        'Name': dbus.String('user'),
        'Class': dbus.String('user'),
        'Active': dbus.Boolean(True),
        'LockedHint': dbus.Boolean(False),
        'Remote': dbus.Boolean(False),
        'Type': dbus.String('x11'),
        'Seat': dbus.Struct(('seat0', dbus.ObjectPath('/org/freedesktop/login1/seat/seat0')), signature='so'),
        'State': dbus.String('active'),
    }
    values.update(props)
    if sid in STATE['sessions']:
        STATE['sessions'][sid].props = values
    else:
        STATE['sessions'][sid] = Props(self.connection, path, SESSION_IFACE, values)
    return dbus.ObjectPath(path)


def _session(sid):
    if sid not in STATE['sessions']:
        raise dbus.exceptions.DBusException(f'no session {sid}', name='org.freedesktop.DBus.Mock.NotFound')
    return STATE['sessions'][sid]


@dbus.service.method(MOCK_IFACE, in_signature='ssv', out_signature='')
def SetSessionProperty(_self, sid, name, value):
    _session(sid).props[name] = value


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def RemoveSessionProperty(_self, sid, name):
    _session(sid).props.pop(name, None)


@dbus.service.method(MOCK_IFACE, in_signature='us', out_signature='o')
def AddUser(self, uid, display):
    uid = int(uid)
    path = f'/org/freedesktop/login1/user/_{uid}'
    shown = dbus.Struct((display, dbus.ObjectPath(session_path(display) if display else '/')), signature='so')
    values = {'UID': dbus.UInt32(uid), 'Display': shown}
    if uid in STATE['users']:
        STATE['users'][uid].props = values
    else:
        STATE['users'][uid] = Props(self.connection, path, USER_IFACE, values)
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='us', out_signature='')
def SetPidSession(_self, pid, sid):
    STATE['pids'][int(pid)] = str(sid)


@dbus.service.method(MOCK_IFACE, in_signature='u', out_signature='')
def SetDelay(_self, ms):
    STATE['delay'] = int(ms)


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def SetAnswering(_self, on):
    STATE['answering'] = bool(on)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='u')
def CallCount(_self, member):
    return dbus.UInt32(STATE['counts'].get(str(member), 0))
