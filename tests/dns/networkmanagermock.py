'''python-dbusmock template standing in for NetworkManager's global DNS configuration.

Parameters: {"mode": "default", "rcManager": "file"}. The generic property Set of dbusmock stores
GlobalDnsConfiguration; on org.freedesktop.DBus.Mock, Refuse() makes every later Set of it answer
with an error, while Get still reads it, and Accept() ends that. AnswerNextSetLate(ms) delays the
next Set; Settled() fails while it waits.
'''
import dbus
from dbusmock import MOCK_IFACE
from gi.repository import GLib

BUS_NAME = 'org.freedesktop.NetworkManager'
MAIN_OBJ = '/org/freedesktop/NetworkManager'
MAIN_IFACE = 'org.freedesktop.NetworkManager'
SYSTEM_BUS = True

DNS_MANAGER_PATH = '/org/freedesktop/NetworkManager/DnsManager'
DNS_MANAGER_IFACE = 'org.freedesktop.NetworkManager.DnsManager'


def load(mock, parameters):
    parameters = parameters or {}
    mock.AddProperties(MAIN_IFACE, {
        'GlobalDnsConfiguration': dbus.Dictionary({}, signature='sv'),
        'Version': '1.42.4',
    })
    mock.AddObject(DNS_MANAGER_PATH, DNS_MANAGER_IFACE, {
        'Mode': parameters.get('mode', 'default'),
        'RcManager': parameters.get('rcManager', 'file'),
    }, [])


def _refusing_log(log):
    # The generic Set logs before it stores: the one place to refuse it without replacing it.
    def refuse(message):
        log(message)
        if message.startswith(f'Set {MAIN_OBJ} {MAIN_IFACE}.GlobalDnsConfiguration'):
            raise dbus.exceptions.DBusException('no such property GlobalDnsConfiguration',
                                                name=MAIN_IFACE + '.UnknownProperty')
    return refuse


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def Refuse(self):
    if 'log' not in self.__dict__:
        self.log = _refusing_log(type(self).log.__get__(self))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def Accept(self):
    self.__dict__.pop('log', None)


@dbus.service.method(MOCK_IFACE, in_signature='u', out_signature='')
def AnswerNextSetLate(self, delay_ms):
    '''The next Set of GlobalDnsConfiguration is applied and answered delay_ms later, while Get still
    reads the earlier value; Sets that come meanwhile are dealt with after it, in order, as
    NetworkManager does.'''
    base = type(self)
    if 'late_sets' in self.__dict__:
        self.next_delay = delay_ms
        return
    self.late_sets = []
    self.next_delay = delay_ms

    class LateSets(base):
        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ssv', out_signature='',
                             async_callbacks=('ok', 'err'))
        def Set(self, interface_name, property_name, value, ok, err):
            if property_name != 'GlobalDnsConfiguration' or (not self.late_sets and not self.next_delay):
                base.Set(self, interface_name, property_name, value)
                ok()
                return
            self.late_sets.append((interface_name, property_name, value, ok, err))
            if len(self.late_sets) == 1:
                delay, self.next_delay = self.next_delay, 0
                GLib.timeout_add(delay, self._apply_late_sets)

        def _apply_late_sets(self):
            while self.late_sets:
                interface_name, property_name, value, ok, err = self.late_sets.pop(0)
                try:
                    base.Set(self, interface_name, property_name, value)
                    ok()
                except dbus.exceptions.DBusException as e:
                    err(e)
            return False

    self.__class__ = LateSets


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def Settled(self):
    '''An error while a late Set waits.'''
    if self.__dict__.get('late_sets'):
        raise dbus.exceptions.DBusException('a Set is pending', name=MAIN_IFACE + '.Pending')
