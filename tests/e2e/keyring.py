"""What the Secret Service (the session's gnome-keyring) holds, seen as any
other client of it sees it."""
import gi

gi.require_version("Secret", "1")
from gi.repository import Secret  # noqa: E402


def items():
    """Every unlocked item of every collection: (label, attributes, secret text)."""
    service = Secret.Service.get_sync(Secret.ServiceFlags.OPEN_SESSION | Secret.ServiceFlags.LOAD_COLLECTIONS,
                                      None)
    found = []
    for collection in service.get_collections() or []:
        collection.load_items_sync(None)
        for item in collection.get_items() or []:
            item.load_secret_sync(None)
            value = item.get_secret()
            text = value.get_text() if value is not None else None
            found.append((item.get_label(), dict(item.get_attributes()), text))
    return found


def secrets():
    return [text for _, _, text in items() if text]
