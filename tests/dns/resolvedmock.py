'''python-dbusmock template standing in for systemd-resolved's manager.

Parameters: {"links": {"<ifindex>": "<name>", ...}}. Besides the manager's methods it offers, on
org.freedesktop.DBus.Mock: SetLink(i ifindex, b defaultRoute, a(sb) domains) to give a link a state,
Refuse(s method) to answer that method with an error from now on, Recorded() -> as, one line per call
in arrival order ("SetLinkDefaultRoute 3 true"), and ForgetRecorded().
'''
import dbus
from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.resolve1'
MAIN_OBJ = '/org/freedesktop/resolve1'
MAIN_IFACE = 'org.freedesktop.resolve1.Manager'
LINK_IFACE = 'org.freedesktop.resolve1.Link'
SYSTEM_BUS = True


def link_path(ifindex):
    text = str(ifindex)
    return '/org/freedesktop/resolve1/link/_%02x%s' % (ord(text[0]), text[1:])


def plain(value):
    if isinstance(value, dbus.Byte):
        return str(int(value))
    if isinstance(value, (bytes, bytearray)):
        return '[' + ' '.join(str(b) for b in value) + ']'
    if isinstance(value, dbus.Boolean):
        return 'true' if value else 'false'
    if isinstance(value, dbus.Struct):
        return '(' + ' '.join(plain(v) for v in value) + ')'
    if isinstance(value, (list, dbus.Array)):
        return '[' + ' '.join(plain(v) for v in value) + ']'
    return str(value)


def load(mock, parameters):
    mock.links = {}
    mock.link_domains = {}
    mock.refused = set()
    mock.recorded = []
    mock.AddProperties(MAIN_IFACE, {'Domains': dbus.Array([], signature='(isb)')})
    for index, name in (parameters or {}).get('links', {}).items():
        index = int(index)
        mock.links[index] = name
        mock.link_domains[index] = []
        mock.AddObject(link_path(index), LINK_IFACE,
                       {'DefaultRoute': dbus.Boolean(False), 'Domains': dbus.Array([], signature='(sb)')}, [])


def link_object(index):
    from dbusmock.mockobject import objects
    return objects[link_path(index)]


def enter(self, method, *args):
    self.recorded.append(' '.join([method] + [plain(a) for a in args]))
    if method in self.refused:
        raise dbus.exceptions.DBusException('%s refused by the test' % method,
                                            name='org.freedesktop.resolve1.TestRefusal')


def known_link(self, index):
    if index not in self.links:
        raise dbus.exceptions.DBusException('Link %d not known' % index,
                                            name='org.freedesktop.resolve1.NoSuchLink')
    return link_object(index)


def set_domains(self, index, domains):
    self.link_domains[index] = [(str(d), bool(r)) for d, r in domains]
    known_link(self, index).UpdateProperties(LINK_IFACE, {'Domains': dbus.Array(
        [dbus.Struct((d, dbus.Boolean(r))) for d, r in self.link_domains[index]], signature='(sb)')})
    entries = [dbus.Struct((dbus.Int32(i), d, dbus.Boolean(r)))
               for i in sorted(self.link_domains) for d, r in self.link_domains[i]]
    self.UpdateProperties(MAIN_IFACE, {'Domains': dbus.Array(entries, signature='(isb)')})


@dbus.service.method(MAIN_IFACE, in_signature='i', out_signature='o')
def GetLink(self, index):
    if index not in self.links:
        raise dbus.exceptions.DBusException('Link %d not known' % index,
                                            name='org.freedesktop.resolve1.NoSuchLink')
    return dbus.ObjectPath(link_path(index))


@dbus.service.method(MAIN_IFACE, in_signature='ia(iay)', out_signature='')
def SetLinkDNS(self, index, servers):
    enter(self, 'SetLinkDNS', index, servers)
    known_link(self, index)


@dbus.service.method(MAIN_IFACE, in_signature='ia(sb)', out_signature='')
def SetLinkDomains(self, index, domains):
    enter(self, 'SetLinkDomains', index, domains)
    set_domains(self, index, domains)


@dbus.service.method(MAIN_IFACE, in_signature='ib', out_signature='')
def SetLinkDefaultRoute(self, index, enable):
    enter(self, 'SetLinkDefaultRoute', index, enable)
    known_link(self, index).UpdateProperties(LINK_IFACE, {'DefaultRoute': dbus.Boolean(enable)})


@dbus.service.method(MAIN_IFACE, in_signature='i', out_signature='')
def RevertLink(self, index):
    enter(self, 'RevertLink', index)
    known_link(self, index).UpdateProperties(LINK_IFACE, {'DefaultRoute': dbus.Boolean(False)})
    set_domains(self, index, [])


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def FlushCaches(self):
    enter(self, 'FlushCaches')


@dbus.service.method(MOCK_IFACE, in_signature='iba(sb)', out_signature='')
def SetLink(self, index, default_route, domains):
    known_link(self, index).UpdateProperties(LINK_IFACE, {'DefaultRoute': dbus.Boolean(default_route)})
    set_domains(self, index, domains)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def Refuse(self, method):
    self.refused.add(str(method))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def Recorded(self):
    return dbus.Array(self.recorded, signature='s')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def ForgetRecorded(self):
    self.recorded = []
