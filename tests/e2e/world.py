#!/usr/bin/env python3
"""The end-to-end world: the daemon, a control server and sites in network namespaces.

    world.py up   --name NAME --state DIR [--bin DIR] [--extra-sites N] [--autoconnect]
                  [--test-only-path-monitor fast|off]
    world.py connect --state DIR          POST /connect through the daemon's API
    world.py api --state DIR METHOD PATH [BODY]
    world.py restart-daemon --state DIR [--autoconnect] [--log-level LEVEL]
    world.py start-daemon --state DIR [--autoconnect] [--log-level LEVEL]   (after it died)
    world.py block --state DIR --site N [--off]    drop UDP to site N's public endpoint
    world.py delay --state DIR --site N --ms MS    add latency to site N's public path
    world.py relay-stats --state DIR               the relay's counters (JSON)
    world.py down --state DIR

Namespaces (NAME is at most 8 characters, so that interface names stay within 15):

    NAME-c   client   eth0 10.50.1.2/24 (default route), eth1 10.50.2.2/24 (a second
                      uplink to the router, for network changes), lan 192.168.33.2/24 (a
                      LAN shared with site 3); runs norvan-client as a service (supervisor
                      backend, --enable-api, API socket DIR/api.sock), tunnel NAMEtun
    NAME-r   router   10.50.1.1 and 10.50.2.1 (client side), 10.50.1N.1 (site N side),
                      forwarding; runs the fake control server (http://10.50.1.1:8080, admin
                      on 127.0.0.1:8081 inside the namespace), the site agent and the relay
                      (10.50.1.1:21820, counters in DIR/relay.json); nftables table
                      "inet world": chain "forward" for the tests' rules and counter "magic"
                      of path test requests crossing to the sites
    NAME-s1  site 1   norvan-wg NAMEs1 on 10.50.11.2:51820 (the daemon's packet path, so
                      it answers path tests), tunnel address 100.90.128.1; network
                      10.51.0.1/16 and the shared 10.60.0.1/24 on a dummy interface (a veth
                      pair where the kernel lacks the dummy driver)
    NAME-s2  site 2   wireguard-go NAMEs2 on 10.50.12.2:51820, 100.90.128.2; 10.52.0.1/16
                      and the shared 10.60.0.1/24; it cannot answer path tests, so the
                      client reaches it through the relay
    NAME-s3  site 3   norvan-wg NAMEs3 on 10.50.13.2:51820, 100.90.128.3; 10.53.0.1/16 and
                      the shared 10.60.0.1/24; LAN endpoint 192.168.33.3:51820; not in the
                      connect answer: the server adds it later
    NAME-x   exit     the exit node: eth0 10.50.20.2/24 (router side 10.50.20.1), norvan-wg
                      NAMEx on port 21820 with server IP 100.89.0.1/24 for the client's exit
                      node tunnel IP 100.89.0.10; it opens the client's hole-punch datagrams
                      on that port and reports them to the control server; everything the
                      client sends to 100.89.0.1 goes on to the internet host (DNAT), masked
                      behind 203.0.113.1; HTTP ping services on 10.50.20.2:8090 and, 60 ms
                      slower, :8091 (requests in DIR/exit-ping-{near,far}.log)
    NAME-i   internet 203.0.113.80/24 behind the exit node: a web server on port 80 whose
                      answer names the caller's address (requests in DIR/internet-web.log)

Every site answers the client's probes on its tunnel address, port 51821 (probe-responder).

The exit node is in the token answer (hole punching starts with the session); the tests
connect the client to it with the client/wg/exitnode/connect message in state["exitNode"]
["config"], and offer the two ping services as candidates in state["exitNode"]["candidates"].

The router also runs a DNS resolver (dnsmasq on 10.50.1.1:53, answering www.example.test
with 10.50.1.80 and nothing else: it forwards nowhere), and the client namespace's
/etc/resolv.conf names it (/etc/netns/NAME-c/resolv.conf, which `ip netns exec` binds over
the host's file for every process of the namespace; the original is kept in
DIR/resolv.conf.orig).

The client's tunnel address is 100.90.128.10/24 and its DNS proxy 100.96.128.1. The daemon
waits for POST /connect, unless --autoconnect gives it the credentials on its command line
(it then starts the tunnel itself, with the engine's configuration socket open). Everything
the world started is recorded in DIR/world.json; `down` stops the service, ends every
process left in the namespaces and deletes them, so nothing stays behind.
"""

import argparse
import base64
import re
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CLIENT_ID = "e2e-client"
CLIENT_SECRET = "e2e-secret"
CLIENT_TUNNEL_IP = "100.90.128.10/24"
UTILITY_SUBNET = "100.96.128.0/24"
DNS_PROXY_IP = "100.96.128.1"
CONTROL_LISTEN = "10.50.1.1:8080"
RESOLVER_IP = "10.50.1.1"
PUBLIC_NAME = ("www.example.test", "10.50.1.80")
ADMIN_LISTEN = "127.0.0.1:8081"
RELAY_ADDRESS = "10.50.1.1"
RELAY_PORT = 21820
LAN_SITE = 3
TEST_ONLY_PATH_MONITOR = "NORVAN_TEST_ONLY_PATH_MONITOR"
EXIT_NODE_ADDRESS = "10.50.20.2"
EXIT_NODE_PORT = 21820
EXIT_SERVER_IP = "100.89.0.1/24"
EXIT_CLIENT_TUNNEL_IP = "100.89.0.10/24"
EXIT_ALIAS = "exit.norvan.internal"
INTERNET_HOST = "203.0.113.80"
INTERNET_GATEWAY = "203.0.113.1"


def sh(*args, check=True, ns=None, env=None, timeout=60):
    """Runs a command (in namespace `ns` when given) and returns its standard output."""
    cmd = (["ip", "netns", "exec", ns] if ns else []) + [str(a) for a in args]
    p = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=timeout)
    if check and p.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({p.returncode}): {p.stderr.strip() or p.stdout.strip()}")
    return p.stdout


def spawn(args, ns, log_path, env=None):
    """Starts a long-running process in a namespace with its output in `log_path`."""
    log = open(log_path, "ab")
    p = subprocess.Popen(["ip", "netns", "exec", ns] + [str(a) for a in args], stdout=log, stderr=log,
                         stdin=subprocess.DEVNULL, env=env, start_new_session=True)
    return p.pid


def wait_for(what, check, timeout=15.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(interval)
    raise RuntimeError(f"timed out waiting for {what}")


def genkey():
    private = sh("wg", "genkey").strip()
    public = subprocess.run(["wg", "pubkey"], input=private, capture_output=True, text=True, check=True).stdout.strip()
    return private, public


def random_key():
    return base64.b64encode(os.urandom(32)).decode()


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=30):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


def api(state, method, path, body=None, timeout=30):
    """One request to the daemon's API; returns (status, parsed JSON or text)."""
    conn = UnixHTTPConnection(state["apiSocket"], timeout=timeout)
    data = json.dumps(body) if body is not None else None
    headers = {"Content-Type": "application/json"} if data is not None else {}
    conn.request(method, path, body=data, headers=headers)
    reply = conn.getresponse()
    text = reply.read().decode()
    conn.close()
    try:
        return reply.status, json.loads(text)
    except ValueError:
        return reply.status, text


def connect_request(state):
    return {
        "id": CLIENT_ID,
        "secret": CLIENT_SECRET,
        "endpoint": state["controlURL"],
        "interfaceName": state["tunnel"],
        "mtu": 1420,
    }


# ---- building the world ----

SITES = [
    # number, engine, networks on the dummy interface, alias
    (1, "norvan-wg", ["10.51.0.1/16", "10.60.0.1/24"], ("app.site-one.internal", "10.51.0.1")),
    (2, "wireguard-go", ["10.52.0.1/16", "10.60.0.1/24"], ("db.site-two.internal", "10.52.0.1")),
    (3, "norvan-wg", ["10.53.0.1/16", "10.60.0.1/24"], ("svc.site-three.internal", "10.53.0.1")),
]


def site_config(state, number):
    site = state["sites"][str(number)]
    config = {
        "siteId": number,
        "name": f"site-{number}",
        "endpoint": f"10.50.1{number}.2:51820",
        "publicKey": site["publicKey"],
        "serverIP": f"100.90.128.{number}",
        "serverPort": 51820,
        "remoteSubnets": [site["networks"][0].replace(".1/", ".0/")],
        "aliases": [{"alias": site["alias"][0], "aliasAddress": site["alias"][1]}],
    }
    if number == LAN_SITE:
        config["localEndpoints"] = ["192.168.33.3:51820"]
    return config


def extra_sites(count):
    """Sites the server describes but that never answer: configured peers without live paths."""
    sites = []
    for i in range(count):
        site_id = 1000 + i
        sites.append({
            "siteId": site_id,
            "name": f"idle-{i}",
            "endpoint": f"10.50.250.{1 + i % 250}:{52000 + i}",
            "publicKey": random_key(),
            "serverIP": f"100.91.{i // 250}.{1 + i % 250}",
            "serverPort": 51820,
            "remoteSubnets": [f"10.{100 + i // 250}.{i % 250}.0/24"],
        })
    return sites


# The test account of the web API, with which the desktop signs in.
WEB_USER = {"username": "demo", "password": "demo-password", "fullname": "演示用户", "email": "demo@norvan.test"}


def web_settings():
    """What the control server's web API serves the desktop page."""
    return {
        "users": [WEB_USER],
        "branding": {
            "global": {"logo_url": "", "org_name": "Norvan 演示组织"},
            "client": {"network_name": "演示专网", "notice_text": "测试环境：使用账号 demo / demo-password 登录",
                       "support_url": "", "support_contact": "it@norvan.test"},
        },
        "profile": {"isBlocked": False, "virtualIp": CLIENT_TUNNEL_IP.split("/")[0],
                    "allowedIps": ["10.51.0.0/16", "10.52.0.0/16"], "dns": [DNS_PROXY_IP],
                    "matchDomains": ["site-one.internal", "site-two.internal"]},
        "apps": [
            {"name": "内部应用门户", "alias": "app.site-one.internal", "aliasAddress": "10.51.0.1",
             "destination": "10.51.0.1", "destinationPort": 443, "mode": "proxy"},
            {"name": "数据库", "alias": "db.site-two.internal", "destination": "10.52.0.1",
             "tcpPortRange": "5432-5433", "mode": "direct"},
        ],
        "version": {"desktop": {"version": "1.6.0", "release_date": "2026-01-15",
                                "release_notes": "新增分流策略与诊断改进",
                                "platforms": {"linux_deb": {"url": "http://10.50.1.1:8080/downloads/norvan.deb"}}}},
    }


def scenario(state, extra):
    return {
        "credentials": {"clientId": CLIENT_ID, "secret": CLIENT_SECRET},
        "tokenExitNodes": [{"endpoint": EXIT_NODE_ADDRESS, "relayPort": EXIT_NODE_PORT,
                            "publicKey": state["exitNode"]["publicKey"], "siteIds": [1]}],
        "connect": {
            "sites": [site_config(state, 1), site_config(state, 2)] + extra_sites(extra),
            "tunnelIP": CLIENT_TUNNEL_IP,
            "utilitySubnet": UTILITY_SUBNET,
        },
        "web": web_settings(),
        "paths": {"relayEndpoint": RELAY_ADDRESS, "relayPort": RELAY_PORT},
    }


def add_lan(ns):
    """The site's network: a dummy interface, or a veth pair where the kernel has no dummy
    driver (some containers)."""
    if subprocess.run(["ip", "-n", ns, "link", "add", "lan0", "type", "dummy"], capture_output=True).returncode == 0:
        return
    sh("ip", "-n", ns, "link", "add", "lan0", "type", "veth", "peer", "name", "lan1")
    sh("ip", "-n", ns, "link", "set", "lan1", "up")


def make_namespaces(state):
    name = state["name"]
    for ns in state["namespaces"].values():
        sh("ip", "netns", "add", ns)
        sh("ip", "-n", ns, "link", "set", "lo", "up")
    r = state["namespaces"]["router"]
    c = state["namespaces"]["client"]
    sh("ip", "-n", r, "link", "add", "c", "type", "veth", "peer", "name", "eth0", "netns", c)
    sh("ip", "-n", r, "addr", "add", "10.50.1.1/24", "dev", "c")
    sh("ip", "-n", r, "link", "set", "c", "up")
    sh("ip", "-n", c, "addr", "add", "10.50.1.2/24", "dev", "eth0")
    sh("ip", "-n", c, "link", "set", "eth0", "up")
    sh("ip", "-n", c, "route", "add", "default", "via", "10.50.1.1")
    # A second uplink the default route can move to, as when a laptop changes networks.
    sh("ip", "-n", r, "link", "add", "c2", "type", "veth", "peer", "name", "eth1", "netns", c)
    sh("ip", "-n", r, "addr", "add", "10.50.2.1/24", "dev", "c2")
    sh("ip", "-n", r, "link", "set", "c2", "up")
    sh("ip", "-n", c, "addr", "add", "10.50.2.2/24", "dev", "eth1")
    sh("ip", "-n", c, "link", "set", "eth1", "up")
    sh("sysctl", "-qw", "net.ipv4.ip_forward=1", ns=r)
    router_rules(r)
    for number, _, networks, _ in SITES:
        s = state["namespaces"][f"s{number}"]
        link = f"s{number}"
        sh("ip", "-n", r, "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns", s)
        sh("ip", "-n", r, "addr", "add", f"10.50.1{number}.1/24", "dev", link)
        sh("ip", "-n", r, "link", "set", link, "up")
        sh("ip", "-n", s, "addr", "add", f"10.50.1{number}.2/24", "dev", "eth0")
        sh("ip", "-n", s, "link", "set", "eth0", "up")
        sh("ip", "-n", s, "route", "add", "default", "via", f"10.50.1{number}.1")
        add_lan(s)
        for net in networks:
            sh("ip", "-n", s, "addr", "add", net, "dev", "lan0")
        sh("ip", "-n", s, "link", "set", "lan0", "up")
        sh("sysctl", "-qw", "net.ipv4.ip_forward=1", ns=s)
    # The LAN the client shares with one site: its local endpoint answers there.
    lan_site = state["namespaces"][f"s{LAN_SITE}"]
    sh("ip", "-n", c, "link", "add", "lan", "type", "veth", "peer", "name", "lanc", "netns", lan_site)
    sh("ip", "-n", c, "addr", "add", "192.168.33.2/24", "dev", "lan")
    sh("ip", "-n", c, "link", "set", "lan", "up")
    sh("ip", "-n", lan_site, "addr", "add", "192.168.33.3/24", "dev", "lanc")
    sh("ip", "-n", lan_site, "link", "set", "lanc", "up")
    del name


def router_rules(router):
    """The router's nftables table: an empty forward chain the tests add rules to, and a
    counter of path test requests ("DUZAZE_R", the first 8 bytes of the magic request text)
    on their way to the sites' WireGuard port."""
    sh("nft", "add", "table", "inet", "world", ns=router)
    sh("nft", "add", "chain", "inet", "world", "forward", "{ type filter hook forward priority 0; }", ns=router)
    sh("nft", "add", "counter", "inet", "world", "magic", ns=router)
    sh("nft", "add", "rule", "inet", "world", "forward", "udp", "dport", "51820", "@th,64,64",
       "0x44555a415a455f52", "counter", "name", "magic", ns=router)


def start_site(state, number, engine):
    site = state["sites"][str(number)]
    ns = state["namespaces"][f"s{number}"]
    iface = site["interface"]
    log = Path(state["dir"]) / f"site{number}.log"
    if engine == "wireguard-go":
        env = dict(os.environ, WG_PROCESS_FOREGROUND="1", LOG_LEVEL="error")
        pid = spawn([engine, "-f", iface], ns, log, env=env)
    else:
        # On the daemon's packet path, whose shared socket answers the client's path tests.
        pid = spawn([state["bin"] + "/norvan-wg", "--packet-path", "51820", iface], ns, log)
    state["pids"].append(pid)
    sock = f"/var/run/wireguard/{iface}.sock"
    wait_for(f"{engine} socket {sock}", lambda: os.path.exists(sock))
    key_file = Path(state["dir"]) / f"site{number}.key"
    key_file.write_text(site["privateKey"] + "\n")
    key_file.chmod(0o600)
    sh("wg", "set", iface, "private-key", key_file, "listen-port", "51820")
    sh("ip", "-n", ns, "addr", "add", f"100.90.128.{number}/24", "dev", iface)
    sh("ip", "-n", ns, "link", "set", iface, "up")
    responder = ROOT / "tools/site-agent/probe-responder"
    state["pids"].append(spawn([responder, "--port", "51821"], ns, Path(state["dir"]) / f"probe{number}.log"))


def start_control(state, extra):
    d = Path(state["dir"])
    (d / "scenario.json").write_text(json.dumps(scenario(state, extra), indent=2))
    ready = d / "control.ready"
    r = state["namespaces"]["router"]
    pid = spawn([state["bin"] + "/fake-control-server", "--listen", CONTROL_LISTEN, "--admin", ADMIN_LISTEN,
                 "--scenario", d / "scenario.json", "--ready-file", ready], r, d / "control.log")
    state["pids"].append(pid)
    state["controlPid"] = pid
    wait_for("the fake control server", lambda: ready.exists() and ready.stat().st_size > 0)
    state["controlURL"] = json.loads(ready.read_text())["control"]
    state["adminURL"] = "http://" + ADMIN_LISTEN
    agent = [ROOT / "tools/site-agent/site-agent", "--admin", state["adminURL"], "--client-ip", CLIENT_TUNNEL_IP]
    for site in state["sites"].values():
        agent += ["--uapi", f"/var/run/wireguard/{site['interface']}.sock"]
    if state.get("exitNode"):
        agent += ["--exit-uapi", f"/var/run/wireguard/{state['exitNode']['interface']}.sock",
                  "--exit-client-ip", EXIT_CLIENT_TUNNEL_IP]
    state["pids"].append(spawn(agent, r, d / "site-agent.log"))
    state["relayStats"] = str(d / "relay.json")
    state["pids"].append(spawn([state["bin"] + "/relay", "--listen", f"{RELAY_ADDRESS}:{RELAY_PORT}", "--peers",
                                state["adminURL"] + "/relay/peers", "--stats", state["relayStats"]], r, d / "relay.log"))


# ---- the exit node and the internet behind it ----

def exit_node_state(name):
    private, public = genkey()
    return {
        "interface": f"{name}x",
        "privateKey": private,
        "publicKey": public,
        "address": EXIT_NODE_ADDRESS,
        "config": {"connect": True, "endpoint": EXIT_NODE_ADDRESS, "relayPort": EXIT_NODE_PORT,
                   "publicKey": public, "serverIP": EXIT_SERVER_IP, "tunnelIP": EXIT_CLIENT_TUNNEL_IP,
                   "aliases": [EXIT_ALIAS]},
        "candidates": [
            {"exitNodeId": 1, "exitNodeName": "exit-near", "endpoint": f"{EXIT_NODE_ADDRESS}:8090", "weight": 1,
             "wasPreviouslyConnected": False},
            {"exitNodeId": 2, "exitNodeName": "exit-far", "endpoint": f"http://{EXIT_NODE_ADDRESS}:8091/",
             "weight": 0.5, "wasPreviouslyConnected": False},
        ],
        "internetHost": INTERNET_HOST,
        "internetGateway": INTERNET_GATEWAY,
    }


def make_exit_namespaces(state):
    r = state["namespaces"]["router"]
    x = state["namespaces"]["x"]
    i = state["namespaces"]["i"]
    sh("ip", "-n", r, "link", "add", "x", "type", "veth", "peer", "name", "eth0", "netns", x)
    sh("ip", "-n", r, "addr", "add", "10.50.20.1/24", "dev", "x")
    sh("ip", "-n", r, "link", "set", "x", "up")
    sh("ip", "-n", x, "addr", "add", f"{EXIT_NODE_ADDRESS}/24", "dev", "eth0")
    sh("ip", "-n", x, "link", "set", "eth0", "up")
    sh("ip", "-n", x, "route", "add", "default", "via", "10.50.20.1")
    sh("ip", "-n", x, "link", "add", "inet", "type", "veth", "peer", "name", "eth0", "netns", i)
    sh("ip", "-n", x, "addr", "add", f"{INTERNET_GATEWAY}/24", "dev", "inet")
    sh("ip", "-n", x, "link", "set", "inet", "up")
    sh("ip", "-n", i, "addr", "add", f"{INTERNET_HOST}/24", "dev", "eth0")
    sh("ip", "-n", i, "link", "set", "eth0", "up")
    sh("ip", "-n", i, "route", "add", "default", "via", INTERNET_GATEWAY)
    sh("sysctl", "-qw", "net.ipv4.ip_forward=1", ns=x)


def start_exit_node(state):
    """The exit node's engine, its forwarding into the internet, its ping services, and the
    internet's web server."""
    node = state["exitNode"]
    x = state["namespaces"]["x"]
    d = Path(state["dir"])
    key_file = d / "exit.key"
    key_file.write_text(node["privateKey"] + "\n")
    key_file.chmod(0o600)
    report = f"http://{CONTROL_LISTEN}/api/exit-node/holepunch"
    iface = node["interface"]
    pid = spawn([state["bin"] + "/norvan-wg", "--holepunch-key", key_file, "--holepunch-report", report, iface], x,
                d / "exit.log", env=dict(os.environ, LOG_LEVEL="info"))
    state["pids"].append(pid)
    sock = f"/var/run/wireguard/{iface}.sock"
    wait_for(f"exit node socket {sock}", lambda: os.path.exists(sock))
    sh("wg", "set", iface, "private-key", key_file, "listen-port", str(EXIT_NODE_PORT))
    sh("ip", "-n", x, "addr", "add", EXIT_SERVER_IP, "dev", iface)
    sh("ip", "-n", x, "link", "set", iface, "up")
    server_ip = EXIT_SERVER_IP.split("/")[0]
    rules = f"""table ip exit {{
  chain prerouting {{ type nat hook prerouting priority dstnat; iifname "{iface}" ip daddr {server_ip} dnat to {INTERNET_HOST}; }}
  chain postrouting {{ type nat hook postrouting priority srcnat; oifname "inet" masquerade; }}
}}
"""
    (d / "exit.nft").write_text(rules)
    sh("nft", "-f", d / "exit.nft", ns=x)
    service = ROOT / "tools/exit-node/http-service"
    for port, delay, label in ((8090, 0, "near"), (8091, 60, "far")):
        state["pids"].append(spawn([service, "--listen", f"{EXIT_NODE_ADDRESS}:{port}", "--delay-ms", str(delay),
                                    "--log", d / f"exit-ping-{label}.log"], x, d / f"exit-ping-{label}.out"))
    state["pids"].append(spawn([service, "--listen", f"{INTERNET_HOST}:80", "--log", d / "internet-web.log"],
                               state["namespaces"]["i"], d / "internet-web.out"))
    for ns, url in ((x, f"http://{EXIT_NODE_ADDRESS}:8090/up"), (x, f"http://{EXIT_NODE_ADDRESS}:8091/up"),
                    (state["namespaces"]["i"], f"http://{INTERNET_HOST}/up")):
        wait_for(url, lambda: subprocess.run(["ip", "netns", "exec", ns, "curl", "-s", "-o", "/dev/null", url],
                                             capture_output=True).returncode == 0)
    # What the readiness checks left in the request logs is not the tests' business.
    for label in ("exit-ping-near", "exit-ping-far", "internet-web"):
        (d / f"{label}.log").write_text("")


def client_resolv_conf(state):
    return Path("/etc/netns") / state["namespaces"]["client"] / "resolv.conf"


def start_resolver(state):
    """A resolver for the client's network: the host's own DNS as the daemon sees it."""
    d = Path(state["dir"])
    conf = client_resolv_conf(state)
    conf.parent.mkdir(parents=True, exist_ok=True)
    text = f"# the world's resolver\nnameserver {RESOLVER_IP}\noptions timeout:2 attempts:2\n"
    conf.write_text(text)
    (d / "resolv.conf.orig").write_text(text)
    state["resolvConf"] = str(conf)
    dnsmasq = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
    pid = spawn([dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                 "--no-poll", f"--listen-address={RESOLVER_IP}", "--bind-interfaces", "--user=root",
                 f"--pid-file={d / 'dnsmasq.pid'}", f"--host-record={PUBLIC_NAME[0]},{PUBLIC_NAME[1]}",
                 "--log-queries", f"--log-facility={d / 'dnsmasq.log'}"],
                state["namespaces"]["router"], d / "dnsmasq.out")
    state["pids"].append(pid)
    state["resolverPid"] = pid
    wait_for("the router's resolver", lambda: "10.50.1.80" in sh(
        "dig", "+short", "+time=1", "+tries=1", f"@{RESOLVER_IP}", PUBLIC_NAME[0], check=False,
        ns=state["namespaces"]["router"]))


def daemon_env(state):
    env = dict(os.environ, PROGRAMDATA=state["programData"], NORVAN_SERVICE_MANAGER="supervisor")
    env.pop(TEST_ONLY_PATH_MONITOR, None)
    if state.get("testOnlyPathMonitor"):
        env[TEST_ONLY_PATH_MONITOR] = state["testOnlyPathMonitor"]
    return env


def start_daemon(state, log_level, autoconnect, install=True):
    c = state["namespaces"]["client"]
    env = daemon_env(state)
    client = state["bin"] + "/norvan-client"
    flags = ["--enable-api", "--socket-path", state["apiSocket"], "--log-level", log_level]
    if autoconnect:
        flags += ["--endpoint", state["controlURL"], "--id", CLIENT_ID, "--secret", CLIENT_SECRET,
                  "--interface", state["tunnel"], "--mtu", "1420"]
    if install:
        sh(client, "install", ns=c, env=env)
    sh(client, "start", *flags, ns=c, env=env)

    def healthy():
        try:
            return api(state, "GET", "/health", timeout=2)[0] == 200
        except OSError:
            return False

    wait_for("the daemon's API", healthy)


def up(args):
    name = args.name
    if len(name) > 8 or not name.replace("-", "").isalnum():
        raise SystemExit("world: NAME must be at most 8 letters, digits or dashes")
    d = Path(args.state).resolve()
    if (d / "world.json").exists():
        raise SystemExit(f"world: {d} already holds a world; run down first")
    d.mkdir(parents=True, exist_ok=True)
    state = {
        "name": name,
        "dir": str(d),
        "bin": str(Path(args.bin).resolve()),
        "namespaces": {"client": f"{name}-c", "router": f"{name}-r",
                       **{f"s{n}": f"{name}-s{n}" for n, _, _, _ in SITES},
                       "x": f"{name}-x", "i": f"{name}-i"},
        "tunnel": f"{name}tun",
        "apiSocket": str(d / "api.sock"),
        "programData": str(d / "data"),
        "clientTunnelIP": CLIENT_TUNNEL_IP,
        "dnsProxyIP": DNS_PROXY_IP,
        "sites": {},
        "pids": [],
        "testOnlyPathMonitor": getattr(args, "test_only_path_monitor", None),
        "exitNode": exit_node_state(name),
    }
    for number, engine, networks, alias in SITES:
        private, public = genkey()
        state["sites"][str(number)] = {"interface": f"{name}s{number}", "engine": engine, "privateKey": private,
                                       "publicKey": public, "networks": networks, "alias": list(alias),
                                       "endpoint": f"10.50.1{number}.2:51820"}
    # Recorded first, so that a failure half-way can still be taken down.
    save(state)
    try:
        make_namespaces(state)
        make_exit_namespaces(state)
        for number, engine, _, _ in SITES:
            start_site(state, number, engine)
        start_exit_node(state)
        save(state)
        start_control(state, args.extra_sites)
        start_resolver(state)
        save(state)
        start_daemon(state, args.log_level, args.autoconnect)
    except BaseException:
        save(state)
        down_state(state, keep_dir=True)
        raise
    save(state)
    print(json.dumps({"state": str(d / "world.json"), "api": state["apiSocket"], "control": state["controlURL"]}))


def save(state):
    path = Path(state["dir"]) / "world.json"
    tmp = path.with_suffix(".tmp")
    tmp.write_text(json.dumps(state, indent=2))
    tmp.replace(path)


def load(state_dir):
    path = Path(state_dir).resolve() / "world.json"
    if not path.exists():
        raise SystemExit(f"world: no world in {path.parent}")
    return json.loads(path.read_text())


# ---- taking it down ----

def ns_pids(ns):
    out = sh("ip", "netns", "pids", ns, check=False)
    return [int(p) for p in out.split()]


def down_state(state, keep_dir=False):
    c = state["namespaces"]["client"]
    if Path(f"/var/run/netns/{c}").exists():
        client = state["bin"] + "/norvan-client"
        env = daemon_env(state)
        sh(client, "stop", ns=c, env=env, check=False, timeout=30)
        sh(client, "remove", ns=c, env=env, check=False, timeout=30)
    for pid in state.get("pids", []):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    namespaces = [ns for ns in state["namespaces"].values() if Path(f"/var/run/netns/{ns}").exists()]
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and any(ns_pids(ns) for ns in namespaces):
        time.sleep(0.1)
    for ns in namespaces:
        for pid in ns_pids(ns):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    for ns in namespaces:
        sh("ip", "netns", "delete", ns, check=False)
    netns_etc = Path("/etc/netns") / state["namespaces"]["client"]
    shutil.rmtree(netns_etc, ignore_errors=True)
    interfaces = [s["interface"] for s in state["sites"].values()] + [state["tunnel"]]
    if state.get("exitNode"):
        interfaces.append(state["exitNode"]["interface"])
    for iface in interfaces:
        for suffix in (".sock", ".name"):
            try:
                os.unlink(f"/var/run/wireguard/{iface}{suffix}")
            except FileNotFoundError:
                pass
    if not keep_dir:
        shutil.rmtree(state["dir"], ignore_errors=True)


def down(args):
    d = Path(args.state).resolve()
    if not (d / "world.json").exists():
        print(f"world: nothing to take down in {d}")
        return
    down_state(load(d), keep_dir=args.keep_logs)


# ---- changing the network ----

def site_endpoint(state, number):
    return state["sites"][str(number)]["endpoint"].split(":")[0]


def cmd_block(args):
    """Drops (or with --off stops dropping) UDP from the clients to site N's public endpoint."""
    state = load(args.state)
    r = state["namespaces"]["router"]
    comment = f"block-site-{args.site}"
    if args.off:
        listing = sh("nft", "-a", "list", "chain", "inet", "world", "forward", ns=r)
        for handle in re.findall(rf'comment "{comment}" # handle (\d+)', listing):
            sh("nft", "delete", "rule", "inet", "world", "forward", "handle", handle, ns=r)
        return
    sh("nft", "add", "rule", "inet", "world", "forward", "ip", "daddr", site_endpoint(state, args.site), "udp", "dport",
       "51820", "drop", "comment", f'"{comment}"', ns=r)


def cmd_delay(args):
    """Sets the latency added each way on site N's public path (0 removes it). The first
    call puts a delay proxy in front of every site's public endpoint in the router (0 ms
    to begin with) and redirects the clients' datagrams for the endpoints to them. Flows
    under way are redirected too: connection tracking starts in the router only then, so
    it takes every flow up afresh, which is also why all sites get their proxy at once.
    The sites' own datagrams are not tracked: a site's keepalive or answer crossing the
    router first would open the flow in its direction, and the client's datagrams, as its
    replies, would then never meet the redirection. The rules go in as one transaction."""
    state = load(args.state)
    r = state["namespaces"]["router"]
    d = Path(state["dir"])
    (d / f"delay-site{args.site}").write_text(f"{args.ms}\n")
    if state.get("delayProxies"):
        return
    proxies = {}
    for number, _, _, _ in SITES:
        delay_file = d / f"delay-site{number}"
        if not delay_file.exists():
            delay_file.write_text("0\n")
        port = 41800 + number
        state["pids"].append(spawn([ROOT / "tools/delay-proxy/delay-proxy", "--listen", f"{RELAY_ADDRESS}:{port}",
                                    "--site", state["sites"][str(number)]["endpoint"], "--delay-file", delay_file], r,
                                   d / f"delay-site{number}.log"))
        proxies[str(number)] = port
    state["delayProxies"] = proxies
    save(state)
    time.sleep(0.3)  # the proxies bind their ports
    # One transaction: with the rules added one by one, a site's flow could start between
    # the NAT hook and that site's rule, unredirected for good while its keepalives go on.
    untracked = "".join(f"    ip saddr {site_endpoint(state, int(n))} udp sport 51820 notrack\n" for n in proxies)
    redirects = "".join(f'    iifname {{ "c", "c2" }} ip daddr {site_endpoint(state, int(n))} udp dport 51820 '
                        f"dnat to {RELAY_ADDRESS}:{port}\n" for n, port in proxies.items())
    rules = (f"table ip delay {{\n  chain untracked {{\n    type filter hook prerouting priority raw;\n{untracked}  }}\n"
             f"  chain prerouting {{\n    type nat hook prerouting priority dstnat;\n{redirects}  }}\n}}\n")
    (d / "delay.nft").write_text(rules)
    sh("nft", "-f", d / "delay.nft", ns=r)


def cmd_relay_stats(args):
    state = load(args.state)
    path = Path(state["relayStats"])
    print(path.read_text().strip() if path.exists() else "{}")


# ---- driving the daemon ----

def cmd_restart_daemon(args):
    """Stops the service and starts it again with new arguments (the credentials too with
    --autoconnect, so that the daemon starts the tunnel itself)."""
    state = load(args.state)
    sh(state["bin"] + "/norvan-client", "stop", ns=state["namespaces"]["client"], env=daemon_env(state), timeout=30)
    start_daemon(state, args.log_level, args.autoconnect, install=False)


def cmd_start_daemon(args):
    """Starts the installed service again (after it died) with new arguments."""
    state = load(args.state)
    start_daemon(state, args.log_level, args.autoconnect, install=False)


def cmd_connect(args):
    state = load(args.state)
    status, body = api(state, "POST", "/connect", connect_request(state))
    print(json.dumps(body) if not isinstance(body, str) else body.strip())
    if status != 202:
        raise SystemExit(f"world: POST /connect answered {status}")


def cmd_api(args):
    state = load(args.state)
    body = json.loads(args.body) if args.body else None
    status, reply = api(state, args.method.upper(), args.path, body)
    print(json.dumps(reply, indent=2) if not isinstance(reply, str) else reply.rstrip())
    if status >= 400:
        raise SystemExit(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("up")
    p.add_argument("--name", required=True)
    p.add_argument("--state", required=True)
    p.add_argument("--bin", default=str(ROOT / "build/bin"))
    p.add_argument("--extra-sites", type=int, default=0)
    p.add_argument("--log-level", default="debug")
    p.add_argument("--autoconnect", action="store_true")
    p.add_argument("--test-only-path-monitor", choices=["fast", "off"],
                   help=f"the daemon's path monitor and route optimizer at test pace, or none ({TEST_ONLY_PATH_MONITOR})")
    p.set_defaults(fn=up)
    p = sub.add_parser("down")
    p.add_argument("--state", required=True)
    p.add_argument("--keep-logs", action="store_true")
    p.set_defaults(fn=down)
    p = sub.add_parser("connect")
    p.add_argument("--state", required=True)
    p.set_defaults(fn=cmd_connect)
    p = sub.add_parser("restart-daemon")
    p.add_argument("--state", required=True)
    p.add_argument("--log-level", default="debug")
    p.add_argument("--autoconnect", action="store_true")
    p.set_defaults(fn=cmd_restart_daemon)
    p = sub.add_parser("start-daemon")
    p.add_argument("--state", required=True)
    p.add_argument("--log-level", default="debug")
    p.add_argument("--autoconnect", action="store_true")
    p.set_defaults(fn=cmd_start_daemon)
    p = sub.add_parser("block")
    p.add_argument("--state", required=True)
    p.add_argument("--site", type=int, required=True)
    p.add_argument("--off", action="store_true")
    p.set_defaults(fn=cmd_block)
    p = sub.add_parser("delay")
    p.add_argument("--state", required=True)
    p.add_argument("--site", type=int, required=True)
    p.add_argument("--ms", type=int, required=True)
    p.set_defaults(fn=cmd_delay)
    p = sub.add_parser("relay-stats")
    p.add_argument("--state", required=True)
    p.set_defaults(fn=cmd_relay_stats)
    p = sub.add_parser("api")
    p.add_argument("--state", required=True)
    p.add_argument("method")
    p.add_argument("path")
    p.add_argument("body", nargs="?")
    p.set_defaults(fn=cmd_api)
    args = parser.parse_args()
    args.fn(args)


if __name__ == "__main__":
    main()
