"""What the Secret Service (the session's gnome-keyring) holds, seen as any
other client of it sees it."""
import gi

gi.require_version("Secret", "1")
from gi.repository import Secret  # noqa: E402


def items():
    """Every item of the service: (label, attributes, secret text)."""
    # A fresh connection each time: the shared one caches collections and
    # items, and nothing here runs a main loop to keep that cache current.
    service = Secret.Service.open_sync(Secret.Service, None, Secret.ServiceFlags.OPEN_SESSION, None)
    flags = Secret.SearchFlags.ALL | Secret.SearchFlags.UNLOCK | Secret.SearchFlags.LOAD_SECRETS
    found = []
    for item in service.search_sync(None, {}, flags, None) or []:
        value = item.get_secret()
        found.append((item.get_label(), dict(item.get_attributes()), value.get_text() if value else None))
    service.disconnect()
    return found


def secrets():
    return [text for _, _, text in items() if text]

