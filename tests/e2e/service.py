"""The walk's own view of the test service: its web API, called the way any
client calls it, to see behind the screen what the program did."""
import json
import os
import socket
import subprocess
import urllib.error
import urllib.parse
import urllib.request
import uuid

import processes
from webdriver import wait_until


class ServiceError(Exception):
    def __init__(self, status, text):
        super().__init__(f"HTTP {status}: {text}")
        self.status = status
        self.text = text


def port_is_free(port, host="127.0.0.1"):
    with socket.socket() as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind((host, port))
        except OSError:
            return False
    return True


class ServiceProcess:
    """velnor-test-service on loopback; owns the process."""

    def __init__(self, binary, port, log_path):
        try:
            wait_until(lambda: port_is_free(port), 30.0, 0.2, f"port {port} to be free")
        except TimeoutError:
            raise RuntimeError(f"port {port} is taken: the program's service origin needs it free") from None
        self.origin = f"http://127.0.0.1:{port}"
        self.log_path = log_path
        with open(log_path, "ab") as log:
            self.process = subprocess.Popen([binary, "--port", str(port)], stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=subprocess.STDOUT)
        api = Api(self.origin)
        try:
            wait_until(lambda: self._accepting(api), 15.0, 0.1, "the test service to listen")
        except Exception:
            self.stop()
            raise

    def _accepting(self, api):
        if self.process.poll() is not None:
            with open(self.log_path, "rb") as log:
                said = log.read()[-2000:].decode("utf-8", "replace").strip()
            raise RuntimeError(f"the test service ended with code {self.process.returncode}: {said}")
        try:
            api.request("GET", "/api/drive/files")
        except ServiceError:
            return True  # 401 without a token: it answers
        except OSError:
            return False
        return True

    def stop(self):
        processes.stop(self.process, "test service")


class Api:
    def __init__(self, origin, token=None):
        self.origin = origin
        self.token = token

    def headers(self):
        headers = {"Origin": self.origin, "Referer": self.origin + "/dashboard/drive"}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        return headers

    def raw(self, method, url, body=None, headers=None, timeout=15):
        req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as response:
                return response.status, dict(response.headers), response.headers.get_all("Set-Cookie") or [], response.read()
        except urllib.error.HTTPError as error:
            raise ServiceError(error.code, error.read().decode(errors="replace")) from None

    def request(self, method, path, payload=None, content_type="application/json", body=None):
        headers = self.headers()
        if payload is not None:
            body = json.dumps(payload).encode()
        if body is not None:
            headers["Content-Type"] = content_type
        _, _, _, data = self.raw(method, self.origin + path, body, headers)
        return json.loads(data) if data else None

    def login(self, email, password):
        """Signs in; keeps and returns the session token from the velnor_token cookie."""
        body = json.dumps({"email": email, "password": password}).encode()
        headers = self.headers()
        headers.pop("Authorization", None)
        headers["Content-Type"] = "application/json"
        _, _, cookies, data = self.raw("POST", self.origin + "/api/auth/login", body, headers)
        for cookie in cookies:
            name, _, rest = cookie.partition("=")
            if name.strip() == "velnor_token":
                self.token = urllib.parse.unquote(rest.split(";", 1)[0])
                return self.token, json.loads(data)
        raise ServiceError(200, "no velnor_token cookie")

    def login_error(self, email, password):
        """The service's error text for a refused sign-in."""
        try:
            Api(self.origin).login(email, password)
        except ServiceError as error:
            try:
                return json.loads(error.text).get("error")
            except ValueError:
                return None
        raise AssertionError("the service accepted the wrong password")

    def listing(self, parent_uid=None):
        query = "?parentId=" + urllib.parse.quote(parent_uid) if parent_uid else ""
        return self.request("GET", "/api/drive/files" + query)

    def names(self, parent_uid=None):
        return [entry["name"] for entry in self.listing(parent_uid)["files"]]

    def find(self, name, parent_uid=None):
        for entry in self.listing(parent_uid)["files"]:
            if entry["name"] == name:
                return entry
        return None

    def detail(self, uid):
        return self.request("GET", "/api/drive/files/" + urllib.parse.quote(uid))

    def fetch(self, url):
        """A plain GET, without the API headers (download and share links)."""
        return self.raw("GET", url)[3]

    def content(self, uid):
        return self.fetch(self.detail(uid)["downloadUrl"])

    def upload(self, name, data, parent_uid=None):
        boundary = "velnor-e2e-" + uuid.uuid4().hex
        parts = []
        if parent_uid:
            parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="parentId"\r\n\r\n'
                         f"{parent_uid}\r\n".encode())
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{name}"\r\n'
                     "Content-Type: application/octet-stream\r\n\r\n".encode() + data + b"\r\n")
        parts.append(f"--{boundary}--\r\n".encode())
        return self.request("POST", "/api/drive/files", body=b"".join(parts),
                            content_type=f"multipart/form-data; boundary={boundary}")


def token_is_valid(origin, token):
    try:
        Api(origin, token).listing()
        return True
    except ServiceError as error:
        if error.status == 401:
            return False
        raise


def read_json(path):
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return json.load(f)
