#!/usr/bin/env python3
"""Checks the deployment files without a container engine or systemd.

compose.yaml: every named volume a service mounts is declared and every
declared one is used; depends_on, secrets and the services' addresses in
lorvane's settings seed name real services and the ports they expose; the
library volume is shared by lorvane (at raw_docs_path) and Syncthing, the
Syncthing configuration is readable by lorvane at syncthing_config_xml;
every service passes TZ and has a health check.

lorvane.service: the keys a notify unit with a watchdog, its own user and a
read-only system needs; `systemd-analyze verify` when it is available.

usage: check_deploy.py DEPLOY_DIR [LORVANE_BINARY]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

failures = []


def fail(text):
    failures.append(text)


# ---- a reader for the YAML subset compose.yaml uses ----
# Block mappings and sequences by indentation, scalars plain or quoted, and
# flow sequences of scalars on one line. Comments and blank lines skipped.

def scalar(text):
    text = text.strip()
    if text.startswith('[') and text.endswith(']'):
        inner = text[1:-1].strip()
        if not inner:
            return []
        return [scalar(p) for p in re.findall(r'"(?:[^"\\]|\\.)*"|\'[^\']*\'|[^,]+', inner)]
    if len(text) >= 2 and text[0] == text[-1] and text[0] in '"\'':
        return text[1:-1]
    return text


def strip_comment(line):
    out, quote = [], None
    for i, c in enumerate(line):
        if quote:
            if c == quote:
                quote = None
        elif c in '"\'':
            quote = c
        elif c == '#' and (i == 0 or line[i - 1] in ' \t'):
            break
        out.append(c)
    return ''.join(out).rstrip()


def parse_yaml(text):
    lines = []
    for raw in text.splitlines():
        line = strip_comment(raw)
        if line.strip():
            lines.append((len(line) - len(line.lstrip(' ')), line.strip()))
    pos = 0

    def block(indent):
        nonlocal pos
        if pos >= len(lines):
            return None
        if lines[pos][1].startswith('- '):
            items = []
            while pos < len(lines) and lines[pos][0] == indent and lines[pos][1].startswith('- '):
                items.append(scalar(lines[pos][1][2:]))
                pos += 1
            return items
        mapping = {}
        while pos < len(lines) and lines[pos][0] == indent:
            key, sep, rest = lines[pos][1].partition(':')
            if not sep:
                raise ValueError('line %r is neither a key nor an item' % lines[pos][1])
            key = scalar(key)
            pos += 1
            if rest.strip():
                mapping[key] = scalar(rest)
            elif pos < len(lines) and lines[pos][0] > indent:
                mapping[key] = block(lines[pos][0])
            elif pos < len(lines) and lines[pos][0] == indent and lines[pos][1].startswith('- '):
                mapping[key] = block(indent)
            else:
                mapping[key] = None
        return mapping

    result = block(0)
    if pos != len(lines):
        raise ValueError('unexpected indentation at %r' % lines[pos][1])
    return result


def read_seed(path):
    values = {}
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith('#') and '=' in line:
                k, _, v = line.partition('=')
                values[k.strip()] = v.strip()
    return values


def container_ports(service):
    ports = set(str(p) for p in (service.get('expose') or []))
    for p in service.get('ports') or []:
        target = str(p).split('/')[0].split(':')[-1]
        ports.add(target)
    return ports


def check_compose(deploy):
    with open(os.path.join(deploy, 'compose.yaml'), encoding='utf-8') as f:
        compose = parse_yaml(f.read())
    services = compose.get('services') or {}
    declared = set((compose.get('volumes') or {}).keys())
    secrets = set((compose.get('secrets') or {}).keys())
    for name in ('lorvane', 'syncthing', 'gitea', 'open-webui', 'lightrag'):
        if name not in services:
            fail('compose: no service %s' % name)
    used = set()
    mounts = {}
    for name, svc in services.items():
        env = svc.get('environment') or {}
        if not isinstance(env, dict) or 'TZ' not in env:
            fail('compose: %s does not pass TZ' % name)
        if not (svc.get('healthcheck') or {}).get('test'):
            fail('compose: %s has no health check' % name)
        for dep in (svc.get('depends_on') or {}):
            if dep not in services:
                fail('compose: %s depends on unknown service %s' % (name, dep))
        for s in svc.get('secrets') or []:
            if s not in secrets:
                fail('compose: %s uses undeclared secret %s' % (name, s))
        for v in svc.get('volumes') or []:
            source, _, rest = str(v).partition(':')
            target = rest.split(':')[0]
            mounts.setdefault(name, {})[target] = source
            if source.startswith('.') or source.startswith('/'):
                if not os.path.exists(os.path.join(deploy, source)) and not source.endswith('lorvane.env'):
                    fail('compose: %s mounts missing file %s' % (name, source))
                continue
            used.add(source)
            if source not in declared:
                fail('compose: %s mounts undeclared volume %s' % (name, source))
    for v in declared - used:
        fail('compose: volume %s is declared but not used' % v)
    for s, entry in (compose.get('secrets') or {}).items():
        if not (entry or {}).get('file'):
            fail('compose: secret %s has no file' % s)

    lorvane = services.get('lorvane', {})
    env = lorvane.get('environment') or {}
    seed_target = env.get('LORVANE_SETTINGS_SEED', '')
    seed_source = (mounts.get('lorvane') or {}).get(seed_target)
    if not seed_source:
        fail('compose: the settings seed %r is not mounted into lorvane' % seed_target)
        return
    seed = read_seed(os.path.join(deploy, seed_source))
    data_dir = env.get('RECORDBASE_DATA_DIR', '')
    if (mounts['lorvane'].get(data_dir)) != 'lorvane-data':
        fail('compose: RECORDBASE_DATA_DIR %r is not on the lorvane-data volume' % data_dir)
    library = seed.get('raw_docs_path', '')
    lib_volume = mounts['lorvane'].get(library)
    if not lib_volume or lib_volume not in (mounts.get('syncthing') or {}).values():
        fail('compose: raw_docs_path %r is not a volume shared with syncthing' % library)
    xml = seed.get('syncthing_config_xml', '')
    config_dirs = [t for t, s in mounts['lorvane'].items() if xml.startswith(t + '/')]
    if not config_dirs or mounts['lorvane'][config_dirs[0]] not in (mounts.get('syncthing') or {}).values():
        fail('compose: syncthing_config_xml %r is not on a volume of syncthing' % xml)
    for key, value in seed.items():
        m = re.match(r'^https?://([^/:]+)(?::(\d+))?', value)
        if not m:
            continue
        host, port = m.group(1), m.group(2) or '80'
        if host in ('127.0.0.1', 'localhost'):
            continue
        if host not in services:
            fail('seed: %s names unknown service %s' % (key, host))
        elif port not in container_ports(services[host]):
            fail('seed: %s uses port %s that %s does not expose' % (key, port, host))
    server_port = seed.get('server_port')
    if server_port is None:
        fail('seed: server_port is not set')
    elif server_port not in container_ports(lorvane):
        fail('compose: lorvane does not publish its server_port %s' % server_port)


UNIT_KEYS = {
    'Unit': {'Description': None, 'After': None},
    'Service': {
        'Type': 'notify', 'NotifyAccess': 'main', 'WatchdogSec': None, 'User': None, 'Group': None,
        'ExecStart': None, 'Restart': 'on-failure', 'ProtectSystem': 'strict', 'ReadWritePaths': None,
        'ProtectHome': 'true', 'PrivateTmp': 'true', 'NoNewPrivileges': 'true',
    },
    'Install': {'WantedBy': 'multi-user.target'},
}


def read_unit(path):
    sections, current = {}, None
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith('#') or line.startswith(';'):
                continue
            if line.startswith('[') and line.endswith(']'):
                current = sections.setdefault(line[1:-1], {})
                continue
            k, _, v = line.partition('=')
            current.setdefault(k.strip(), []).append(v.strip())
    return sections


def check_unit(deploy, binary):
    path = os.path.join(deploy, 'lorvane.service')
    unit = read_unit(path)
    for section, keys in UNIT_KEYS.items():
        for key, want in keys.items():
            values = unit.get(section, {}).get(key)
            if not values:
                fail('unit: [%s] %s missing' % (section, key))
            elif want is not None and values[-1] != want:
                fail('unit: [%s] %s is %s, want %s' % (section, key, values[-1], want))
    service = unit.get('Service', {})
    if service.get('User', ['root'])[-1] in ('root', '0'):
        fail('unit: runs as root')
    env = dict(e.split('=', 1) for e in service.get('Environment', []) if '=' in e)
    writable = ' '.join(service.get('ReadWritePaths', [])).split()
    data = env.get('RECORDBASE_DATA_DIR', '')
    if not any(data == w or data.startswith(w.rstrip('/') + '/') for w in writable):
        fail('unit: the data folder %r is not in ReadWritePaths' % data)
    if len(writable) < 2:
        fail('unit: ReadWritePaths must name the data folder and the library')
    analyze = shutil.which('systemd-analyze')
    if analyze and binary and os.access(binary, os.X_OK):
        with tempfile.TemporaryDirectory() as tmp:
            copy = os.path.join(tmp, 'lorvane.service')
            with open(path, encoding='utf-8') as f:
                text = re.sub(r'(?m)^ExecStart=.*$', 'ExecStart=' + binary, f.read())
            with open(copy, 'w', encoding='utf-8') as f:
                f.write(text)
            done = subprocess.run([analyze, 'verify', copy], capture_output=True, text=True, cwd=tmp)
            report = (done.stdout + done.stderr).strip()
            if done.returncode != 0 or 'lorvane.service' in report:
                fail('unit: systemd-analyze verify: ' + report)


def self_test(deploy):
    """The checks find the faults they are for, on broken copies."""
    breakages = [
        ('compose.yaml', '  gitea-data:\n', '', 'mounts undeclared volume gitea-data'),
        ('compose.yaml', '      - library:/var/syncthing/library\n', '', 'not a volume shared with syncthing'),
        ('settings.seed', 'http://open-webui:8080', 'http://openwebui:8080', 'unknown service openwebui'),
        ('settings.seed', 'http://lightrag:8020', 'http://lightrag:9621', 'port 9621'),
        ('lorvane.service', 'Type=notify', 'Type=simple', 'Type is simple'),
        ('lorvane.service', 'ProtectSystem=strict', 'ProtectSystem=full', 'ProtectSystem is full'),
    ]
    ok = True
    for name, old, new, expected in breakages:
        with tempfile.TemporaryDirectory() as tmp:
            for f in os.listdir(deploy):
                shutil.copy(os.path.join(deploy, f), tmp)
            target = os.path.join(tmp, name)
            with open(target, encoding='utf-8') as f:
                text = f.read()
            if old not in text:
                print('FAIL self-test: %r not in %s' % (old, name))
                ok = False
                continue
            with open(target, 'w', encoding='utf-8') as f:
                f.write(text.replace(old, new, 1))
            del failures[:]
            check_compose(tmp)
            check_unit(tmp, '')
            if not any(expected in x for x in failures):
                print('FAIL self-test: breaking %s (%r) was not noticed: %s' % (name, old, failures))
                ok = False
    del failures[:]
    return ok


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    deploy = sys.argv[1]
    binary = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ''
    if not self_test(deploy):
        return 1
    check_compose(deploy)
    check_unit(deploy, binary)
    for f in failures:
        print('FAIL ' + f)
    if not failures:
        print('deploy files are consistent')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
