"""A loopback nginx (Debian's nginx-light) that limits each connection to
RATE_MIB MiB/s, started as any user with a configuration and prefix of its own
in a scratch folder; shared by the benches that measure several connections.
"""

import os
import signal
import socket
import subprocess
import sys
import time

NGINX = "/usr/sbin/nginx"
RATE_MIB = 20


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_nginx(folder, port, root, http_lines="access_log off;"):
    """Serves `root` on 127.0.0.1:port; `http_lines` go into the http block.

    Returns the server process once it accepts connections; exits with its
    error log when it does not start.
    """
    temp = os.path.join(folder, "temp")
    os.makedirs(temp)
    # As root nginx would switch to nobody, who cannot read a scratch folder.
    user = "user root root;" if os.geteuid() == 0 else ""
    config = os.path.join(folder, "nginx.conf")
    with open(config, "w") as out:
        out.write(f"""
{user}
daemon off;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{ worker_connections 128; }}
http {{
  {http_lines}
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  sendfile on;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    location / {{ limit_rate {RATE_MIB}m; }}
  }}
}}
""")
    server = subprocess.Popen([NGINX, "-p", folder, "-c", config, "-e", os.path.join(folder, "error.log")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return server
        except OSError:
            if server.poll() is not None:
                break
            time.sleep(0.05)
    server.kill()
    with open(os.path.join(folder, "error.log")) as log:
        sys.exit("nginx did not start:\n" + log.read())


def stop_nginx(server):
    # SIGQUIT: nginx's graceful stop, which removes its pid file.
    server.send_signal(signal.SIGQUIT)
    try:
        server.wait(10)
    except subprocess.TimeoutExpired:
        server.kill()
