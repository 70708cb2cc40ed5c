'''python-dbusmock template standing in for NetworkManager's global DNS configuration.

Parameters: {"mode": "default", "rcManager": "file"}. The generic property Set of dbusmock stores
GlobalDnsConfiguration; on org.freedesktop.DBus.Mock, Refuse() takes the property away, so that
every later Set of it is answered with an error, and Accept() puts it back.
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


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def Refuse(self):
    self.props[MAIN_IFACE].pop('GlobalDnsConfiguration', None)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def Accept(self):
    self.props[MAIN_IFACE].setdefault('GlobalDnsConfiguration', dbus.Dictionary({}, signature='sv'))
