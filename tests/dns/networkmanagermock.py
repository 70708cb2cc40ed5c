'''python-dbusmock template standing in for NetworkManager's global DNS configuration.

Parameters: {"mode": "default", "rcManager": "file"}. The generic property Set of dbusmock stores
GlobalDnsConfiguration; on org.freedesktop.DBus.Mock, Refuse() makes every later Set of it answer
with an error, while Get still reads it, and Accept() ends that.
'''
import dbus
from dbusmock import MOCK_IFACE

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
