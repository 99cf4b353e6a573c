#!/usr/bin/env python3
"""Runs what README.md's "Using it" section tells a reader to run, so it cannot rot.

usage: readme_commands.py README VORN_DEMO E2E_DIR SOURCE_DIR BUILD_DIR BUILD_TYPE

In a temporary folder laid out like the project after `make demo` (build/demo-library,
written by vorn-demo as `make demo` writes it), with a home of its own:
  - `make install DESTDIR=<tmp>` installs vorn-mcp, vorn-probe and the core's string
    tables, and nothing else; the installed vorn-mcp answers on the demo library and finds
    its string tables (no "l10n.bundleMissing" on standard error);
  - every ```sh block runs as one bash script, with the installed programs first on the
    PATH, and must exit 0, and no JSON it prints may hold a JSON-RPC error or a tool
    error; the Inspector is the copy the end-to-end tests installed, after checking that
    the README pins the version of the lock file; a block of make commands is the build's
    own, run here as the lines above and below say, and is skipped;
  - every ```json and ```toml block is a client's configuration: the server it names (the
    installed one, with /usr/local standing for the staging folder, and /path/to/vorn for
    the project) is started as the client would start it and must answer initialize,
    tools/list (the seven tools) and a tool call;
  - `make uninstall DESTDIR=<tmp>` then leaves no file behind.
`make` runs on the build folder the test belongs to, with its build type, so it builds
nothing that is up to date. Without Node.js or the pinned Inspector the blocks that run
the Inspector are left out, everything else runs, and the test exits 77 (skipped) unless
something failed.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import tomllib

SKIP = 77
TOOLS = ['meetings_list', 'meetings_search', 'meeting_get', 'meeting_export', 'people_list', 'transcript_get',
         'action_items_list']
INSPECTOR = re.compile(r'npx @modelcontextprotocol/inspector@(\S+)')
PREFIX = '/usr/local'
BUNDLE = 'Vorn_VornCore.bundle'


def section(readme, title):
    start = readme.index('\n## ' + title + '\n')
    end = readme.find('\n## ', start + 1)
    return readme[start:end if end >= 0 else len(readme)]


def blocks(text):
    return [(m.group(1), m.group(2)) for m in re.finditer(r'^```(\w*)\n(.*?)^```$', text, re.M | re.S)]


def json_documents(output):
    """The JSON values printed: the whole output as one, else each line that parses."""
    try:
        return [json.loads(output)]
    except ValueError:
        pass
    documents = []
    for line in output.splitlines():
        try:
            documents.append(json.loads(line))
        except ValueError:
            pass
    return documents


def failures(value):
    """Every JSON-RPC error and tool error inside a printed value."""
    found = []
    if isinstance(value, dict):
        if 'error' in value and ('jsonrpc' in value or 'code' in str(value['error'])):
            found.append(value['error'])
        if value.get('isError') is True:
            found.append(value)
        for child in value.values():
            found += failures(child)
    elif isinstance(value, list):
        for child in value:
            found += failures(child)
    return found


def serve(command, args, env):
    """Starts the server as a client would and asks it three things."""
    requests = [
        {'jsonrpc': '2.0', 'id': 1, 'method': 'initialize',
         'params': {'protocolVersion': '2025-06-18', 'capabilities': {}, 'clientInfo': {'name': 'readme', 'version': '1'}}},
        {'jsonrpc': '2.0', 'method': 'notifications/initialized'},
        {'jsonrpc': '2.0', 'id': 2, 'method': 'tools/list'},
        {'jsonrpc': '2.0', 'id': 3, 'method': 'tools/call', 'params': {'name': 'meetings_list', 'arguments': {}}},
    ]
    run = subprocess.run([command, *args], input=''.join(json.dumps(r) + '\n' for r in requests), env=env,
                         capture_output=True, text=True, timeout=60)
    answers = {a['id']: a for a in map(json.loads, run.stdout.splitlines())}
    problems = []
    if run.returncode != 0:
        problems.append(f'exit status {run.returncode}: {run.stderr}')
    if answers.get(1, {}).get('result', {}).get('serverInfo', {}).get('name') != 'vorn':
        problems.append(f'initialize: {answers.get(1)}')
    if [t['name'] for t in answers.get(2, {}).get('result', {}).get('tools', [])] != TOOLS:
        problems.append(f'tools/list: {answers.get(2)}')
    if answers.get(3, {}).get('result', {}).get('isError', True):
        problems.append(f'tools/call: {answers.get(3)}')
    return problems


def translated_export(server, library, env):
    """A meeting exported in Chinese: the installed server found its string tables."""
    def call(name, arguments):
        request = {'jsonrpc': '2.0', 'id': 1, 'method': 'tools/call', 'params': {'name': name, 'arguments': arguments}}
        run = subprocess.run([server, '--library', library], input=json.dumps(request) + '\n', capture_output=True,
                             text=True, timeout=60, env={**env, 'LANG': 'zh_CN.UTF-8'})
        return run.stdout, run.stderr

    listing, _ = call('meetings_list', {})
    ids = re.findall(r'`([0-9A-F]{8})`', listing)
    if not ids:
        return [f'meetings_list named no meeting: {listing}']
    export, stderr = call('meeting_export', {'meeting_id': ids[-1]})
    if '## 摘要' not in export or 'bundleMissing' in stderr:
        return [f'the installed vorn-mcp did not find its string tables: {export[:300]} {stderr.strip()}']
    return []


def files_under(folder):
    return sorted(os.path.relpath(os.path.join(d, f), folder) for d, _, names in os.walk(folder) for f in names)


class Make:
    """`make` in the project, on the test's own build folder, staged into `destdir`."""

    def __init__(self, source, build, build_type, destdir):
        self.args = ['make', '-C', source, f'BUILD={build}', f'BUILD_TYPE={build_type}', f'DESTDIR={destdir}']
        # The real home, where the build's SQLite sources are cached; not the make that runs
        # ctest's command line, which it passes down in MAKEFLAGS.
        self.env = {k: v for k, v in os.environ.items() if k not in ('MAKEFLAGS', 'MAKELEVEL', 'MFLAGS')}

    def __call__(self, target):
        run = subprocess.run([*self.args, target], env=self.env, capture_output=True, text=True, timeout=600)
        if run.returncode != 0:
            return [f'make {target}: exit status {run.returncode}: {run.stdout.strip()} {run.stderr.strip()}']
        return []


def installed_problems(stage, source):
    """What make install put into the staging folder, against what it should have."""
    bundle = os.path.join(source, 'core/Resources', BUNDLE)
    expected = [f'{PREFIX[1:]}/bin/vorn-mcp', f'{PREFIX[1:]}/bin/vorn-probe',
                f'{PREFIX[1:]}/share/vorn/install_manifest.txt']
    expected += [f'{PREFIX[1:]}/share/vorn/{BUNDLE}/{f}' for f in files_under(bundle)]
    found = files_under(stage)
    if found != sorted(expected):
        return [f'make install put {found}, not {sorted(expected)}']
    manifest = f'{PREFIX[1:]}/share/vorn/install_manifest.txt'
    with open(os.path.join(stage, manifest), encoding='utf-8') as f:
        listed = sorted(line[1:] for line in f.read().splitlines())
    others = sorted(set(expected) - {manifest})
    if listed != others:
        return [f'the install manifest lists {listed}, not {others}']
    return []


def main():
    readme_path, demo, e2e, source, build = (os.path.abspath(a) for a in sys.argv[1:6])
    build_type = sys.argv[6]
    with open(readme_path, encoding='utf-8') as f:
        using = section(f.read(), 'Using it')
    found = blocks(using)
    kinds = [kind for kind, _ in found]
    if kinds.count('sh') < 4 or kinds.count('json') < 2 or kinds.count('toml') < 1:
        print(f'README "Using it" lost its commands or client forms: {kinds}')
        return 1
    if not any(kind == 'sh' and 'make install' in body and 'make uninstall' in body for kind, body in found):
        print('README "Using it" no longer says how to install and uninstall the server')
        return 1

    with open(os.path.join(e2e, 'package-lock.json'), encoding='utf-8') as f:
        pinned = json.load(f)['packages']['node_modules/@modelcontextprotocol/inspector']['version']
    cli = os.path.join(e2e, 'node_modules/@modelcontextprotocol/inspector/cli/build/cli.js')
    node = shutil.which('node')
    inspector = bool(node) and os.path.exists(cli)
    if not inspector:
        print(f'the Inspector {pinned} is not installed (node: {node}, {cli}): the blocks that run it are skipped')

    failed = []
    skipped = False
    with tempfile.TemporaryDirectory(prefix='vorn-readme-') as root:
        stage = os.path.join(root, 'stage')
        installed = stage + PREFIX
        os.makedirs(os.path.join(root, 'home'))
        env = {k: v for k, v in os.environ.items() if not k.startswith('XDG_') and not k.startswith('VORN_')}
        env.update(HOME=os.path.join(root, 'home'), TZ='Europe/Berlin')
        make = Make(source, build, build_type, stage)

        failed += make('install')
        print(f'{"FAILED" if failed else "ok"}: make install DESTDIR={stage}')
        if failed:
            print('\n'.join(failed))
            return 1
        failed += installed_problems(stage, source)

        env['PATH'] = os.path.join(installed, 'bin') + os.pathsep + env.get('PATH', '/usr/bin:/bin')
        subprocess.run([demo, 'build/demo-library', os.path.join(installed, 'bin/vorn-mcp')], cwd=root, env=env,
                       check=True, stdout=subprocess.DEVNULL)
        library = os.path.join(root, 'build/demo-library')
        problems = serve(os.path.join(installed, 'bin/vorn-mcp'), ['--library', library], env)
        problems += translated_export(os.path.join(installed, 'bin/vorn-mcp'), library, env)
        print(f'{"FAILED" if problems else "ok"}: the installed vorn-mcp on the demo library')
        failed += problems

        for kind, body in found:
            if kind == 'sh':
                if body.lstrip().startswith('make '):
                    print(f'skipped (the build\'s own): {body.strip()}')
                    continue
                for version in INSPECTOR.findall(body):
                    if version != pinned:
                        failed.append(f'README pins the Inspector at {version}, the tests at {pinned}')
                if INSPECTOR.search(body) and not inspector:
                    print(f'SKIP (no Inspector): {body.strip()}')
                    skipped = True
                    continue
                script = INSPECTOR.sub(lambda _: f"'{node}' '{cli}'", body)
                run = subprocess.run(['bash', '-e', '-o', 'pipefail', '-c', script], cwd=root, env=env,
                                     capture_output=True, text=True, timeout=120)
                problems = [] if run.returncode == 0 else [f'exit status {run.returncode}: {run.stderr.strip()}']
                for document in json_documents(run.stdout):
                    problems += [f'error answer: {e}' for e in failures(document)]
                print(f'{"FAILED" if problems else "ok"}: {body.strip()}')
                failed += problems
            elif kind in ('json', 'toml'):
                config = json.loads(body) if kind == 'json' else tomllib.loads(body)
                servers = config.get('mcpServers') or config.get('servers') or config.get('mcp_servers') or {}
                entry = servers.get('vorn', {})
                if 'servers' in config and entry.get('type') != 'stdio':
                    failed.append(f'the servers form needs "type": "stdio": {entry}')
                command = entry.get('command', '')
                if not command.startswith(PREFIX + '/bin/'):
                    failed.append(f'the {kind} form does not start the installed server: {command}')
                command = stage + command
                args = [a.replace('/path/to/vorn', root) for a in entry.get('args', [])]
                problems = serve(command, args, env) if entry else [f'no vorn server in {body}']
                print(f'{"FAILED" if problems else "ok"}: the {kind} form of {list(config)[0]}')
                failed += problems

        problems = make('uninstall')
        left = files_under(stage)
        if left:
            problems.append(f'make uninstall left {left}')
        print(f'{"FAILED" if problems else "ok"}: make uninstall DESTDIR={stage}')
        failed += problems

    for problem in failed:
        print(problem)
    if failed:
        return 1
    return SKIP if skipped else 0


if __name__ == '__main__':
    sys.exit(main())
